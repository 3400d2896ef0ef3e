/* The public header compiles as C99 and the library links from C; the
   function-pointer types take the exports without a cast. */
#include "sealwire.h"

#include <stdio.h>

int main(void) {
    ssl_msg msg = {1u, NULL, 0, 0u};
    int a = 0, b = 0, c = 0;
    ssl_init_fn init = ssl_init;
    SetLastDetailError_fn set_error = SetLastDetailError;
    ssl_get_detail_error_fn get_error = ssl_get_detail_error;
    init();
    set_error(3, 4, 5);
    if (get_error(&a, &b, &c) != 0 || a != 3 || b != 4 || c != 5) return 1;
    ssl_uninit();
    (void)msg;
    printf("c api ok\n");
    return 0;
}
