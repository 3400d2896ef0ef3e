/* The public header compiles as C99 and the library links from C. */
#include "sealwire.h"

#include <stdio.h>

int main(void) {
    ssl_msg msg = {1u, NULL, 0, 0u};
    int a = 0, b = 0, c = 0;
    ssl_init();
    SetLastDetailError(3, 4, 5);
    if (ssl_get_detail_error(&a, &b, &c) != 0 || a != 3 || b != 4 || c != 5) return 1;
    ssl_uninit();
    (void)msg;
    printf("c api ok\n");
    return 0;
}
