/* A Windows host built as with Visual Studio: C compiled by clang-cl for the
 * MSVC ABI (/TC /W4 /WX), linked by lld-link with /SAFESEH against
 * sealwire.lib. It checks an MD5 against RFC 1321's digest and runs a plain
 * exchange with the Linux device server, and names the sealwire.dll that
 * the loader bound it to. */
#include "sealwire.h"

#include "host_runtime.h"

#define EXCHANGE_CMD 0x5EA1u

static unsigned char reply[256];
static char body[] = "a plain exchange from a host linked with sealwire.lib";

static void check_md5(void) {
    static const char input[] = "message digest";
    char digest[33];
    int digest_len = (int)sizeof digest;
    host_check(ssl_md5_digest((const unsigned char *)input, (int)sizeof input - 1, digest,
                              &digest_len) == 0,
               "ssl_md5_digest");
    host_check(digest_len == 32, "MD5 text length");
    host_check(host_equal(digest, "f96b697d7cb7938d525a2f31aaf161d0"), digest);
    host_out("md5", digest);
}

static void check_exchange(void) {
    char key[64];
    const int body_len = host_length(body);
    const long reply_extra = host_env_int("SEALWIRE_REPLY_EXTRA");
    ssl_msg req;
    ssl_msg rsp;
    int i, rc;
    host_env_text("SEALWIRE_SERVER_KEY", key, sizeof key);
    req.cmd = EXCHANGE_CMD;
    req.buf = (unsigned char *)body;
    req.buf_len = body_len;
    req.extra = 0;
    rsp.cmd = 0;
    rsp.buf = reply;
    rsp.buf_len = (int)sizeof reply;
    rsp.extra = 0;
    rc = ssl_tcp_send_msg("127.0.0.1", (int)host_env_int("SEALWIRE_PLAIN_PORT"), &req, &rsp, key,
                          false, SSL_BODY_PLAIN, 10000);
    host_out_int("exchange_result", rc);
    host_check(rc == SSL_TCP_OK, "ssl_tcp_send_msg");
    host_check(rsp.buf_len == body_len, "reply length");
    for (i = 0; i < body_len; ++i) host_check(reply[i] == (unsigned char)body[i], "reply body");
    /* The server's reply extra travels as length minus extra. */
    host_check(rsp.extra == (uint32_t)(body_len - reply_extra), "reply extra");
    host_out_int("exchange_cmd", (long)EXCHANGE_CMD);
}

void host_main(void) {
    char path[520];
    ssl_init();
    host_module_path(GetModuleHandleA("sealwire.dll"), path, sizeof path);
    host_out("module", path);
    check_md5();
    check_exchange();
    ssl_uninit();
    host_out("link_host", "ok");
    ExitProcess(0);
}
