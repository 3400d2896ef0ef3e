/* One TLS exchange with a device whose public key is pinned:
 *   pinned_host IP PORT sha256//BASE64 TEXT
 * The pin is set through ssl_set_option, checked when it is set, before
 * the library starts; an exchange with a device of another key fails. */
#include <sealwire.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    static unsigned char reply[65536];
    ssl_msg req = {0}, rsp = {0};
    int rc, code = 0, ssl_error = 0, system_error = 0;

    if (argc != 5) {
        fprintf(stderr, "usage: pinned_host IP PORT sha256//BASE64 TEXT\n");
        return 2;
    }
    if (ssl_set_option("SEALWIRE_TLS_PIN", argv[3]) != 0) {
        fprintf(stderr, "not a pin: %s\n", argv[3]);
        return 2;
    }
    req.cmd = 1;
    req.buf = (unsigned char *)argv[4];
    req.buf_len = (int32_t)strlen(argv[4]);
    rsp.buf = reply;
    rsp.buf_len = (int32_t)sizeof reply;

    ssl_init();
    rc = ssl_tcp_send_msg(argv[1], atoi(argv[2]), &req, &rsp, NULL, 1, SSL_BODY_PLAIN, 3000);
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
