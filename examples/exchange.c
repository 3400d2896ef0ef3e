/* One request/response exchange with a device over plain TCP:
 *   exchange IP PORT TEXT
 * prints the reply body, or why there is none. */
#include <sealwire.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    static unsigned char reply[65536];
    ssl_msg req = {0}, rsp = {0};
    int rc, code = 0, ssl_error = 0, system_error = 0;

    if (argc != 4) {
        fprintf(stderr, "usage: exchange IP PORT TEXT\n");
        return 2;
    }
    req.cmd = 1;
    req.buf = (unsigned char *)argv[3];
    req.buf_len = (int32_t)strlen(argv[3]);
    rsp.buf = reply;
    rsp.buf_len = (int32_t)sizeof reply;

    ssl_init();
    rc = ssl_tcp_send_msg(argv[1], atoi(argv[2]), &req, &rsp, NULL, 0, SSL_BODY_PLAIN, 3000);
    if (rc != SSL_TCP_OK) {
        ssl_get_detail_error(&code, &ssl_error, &system_error);
        fprintf(stderr, "exchange failed: result %d, detail %d, ssl %d, system %d\n", rc, code,
                ssl_error, system_error);
    } else {
        printf("%.*s\n", (int)rsp.buf_len, (const char *)rsp.buf);
    }
    ssl_uninit();
    return rc == SSL_TCP_OK ? 0 : 1;
}
