#include "tls/socket_write_bio.h"

#include <cstdint>

#include "core/ossl_handle.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE once the
// peer has gone and kills a host that did not ignore it. This one does the
// same work with a send that never signals; reads stay with OpenSSL's
// socket BIO.
int bio_fd(BIO *b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int nosig_write(BIO *b, const char *buf, int len) {
    const int n = ZRT_SendInMode(bio_fd(b), buf, len);
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
    return n;
}

long nosig_ctrl(BIO *b, int cmd, long num, void *ptr) {
    (void)num;
    switch (cmd) {
    case BIO_C_GET_FD:
        if (ptr != nullptr) *static_cast<int *>(ptr) = bio_fd(b);
        return bio_fd(b);
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int nosig_create(BIO *b) {
    BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(-1)));
    BIO_set_init(b, 0);
    return 1;
}

int nosig_destroy(BIO *b) {
    // The socket is the caller's: nothing to close.
    return b != nullptr ? 1 : 0;
}

BIO_METHOD *make_method() {
    int index = BIO_get_new_index();
    if (index == -1) return nullptr;
    BioMethodPtr m(
        BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket write nosignal"));
    if (m == nullptr) return nullptr;
    if (BIO_meth_set_write(m.get(), nosig_write) != 1 ||
        BIO_meth_set_ctrl(m.get(), nosig_ctrl) != 1 ||
        BIO_meth_set_create(m.get(), nosig_create) != 1 ||
        BIO_meth_set_destroy(m.get(), nosig_destroy) != 1)
        return nullptr;
    return m.release();
}

}  // namespace

bool socket_write_bio_needed() { return ZRT_WRITE_CAN_SIGNAL; }

BIO *new_socket_write_bio(int sock) {
    // Made once for the process and kept: live BIOs point at it.
    static BIO_METHOD *const method = make_method();
    if (method == nullptr) return nullptr;
    BIO *b = BIO_new(method);
    if (b == nullptr) return nullptr;
    BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(sock)));
    BIO_set_init(b, 1);
    return b;
}

}  // namespace sw
