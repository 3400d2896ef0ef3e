// The body step shared by the request encoder and the reply decoder.
#include "crypto/symmetric.h"
#include "msg/packet_format.h"
#include "sealwire.h"

namespace sw {

int code_body(const CipherMember &aes, const unsigned char *data, int data_len, const char *key,
              int encrypt_type, MessageBody &body) {
    body.owner.reset();
    body.data = nullptr;
    if (encrypt_type != SSL_BODY_AES) {
        body.encrypted = 0;
        body.data = const_cast<unsigned char *>(data);  // never written through
        body.len = data_len;
        return 0;
    }
    body.encrypted = kMsgEncrypted;
    int out_len = 0;
    if (!cipher_input_ok(aes, key, data, data_len) ||
        run_cipher(aes, key, data, data_len, body.owner, out_len) != 0)
        return -1;
    body.data = body.owner.data();
    body.len = out_len;
    return 0;
}

}  // namespace sw
