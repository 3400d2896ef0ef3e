/* A user program built against an installed sealwire. */
#include <sealwire.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    char digest[33] = {0};
    int digest_len = 0;
    char *b64 = NULL;
    int b64_len = 0;
    int ok;

    ssl_init();
    /* RFC 1321 and RFC 4648 test vectors. */
    ok = ssl_md5_digest((const unsigned char *)"abc", 3, digest, &digest_len) == 0 &&
         digest_len == 32 && strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0;
    ok = ok && ssl_base64_encodeEx("foobar", 6, &b64, &b64_len, 0) == 0 && b64_len == 8 &&
         memcmp(b64, "Zm9vYmFy", 8) == 0;
    ssl_free_buffer(b64);
    ssl_uninit();
    printf("consumer %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
