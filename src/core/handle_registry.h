// The handles the library has handed out and not yet taken back, by kind.
// An export checks a handle here before it touches the object behind it,
// so a stray pointer, a released handle or a handle of another kind is
// refused instead of being used. Only handles given to the host are kept:
// the library's own objects are used through their owners.
#pragma once

#include <memory>

namespace sw {

enum class HandleKind : unsigned char { TlsContext, TlsConnection, RsaContext };

// Records h as live. Throws std::bad_alloc without memory (refused at the
// export's boundary).
void register_handle(const void *h, HandleKind kind);
// True when h is live and of this kind.
bool handle_is_live(const void *h, HandleKind kind);
// Takes h out before its object is freed; false when it was not live and of
// this kind, and then the object must not be touched. Of two threads that
// release one handle, one gets true.
bool release_handle(const void *h, HandleKind kind);

// The object behind h when h is a live handle of this kind; null for any
// other h, whose object must then not be touched.
template <typename T>
T *live(void *h, HandleKind kind) {
    return h != nullptr && handle_is_live(h, kind) ? static_cast<T *>(h) : nullptr;
}

// Takes a live handle of this kind back and destroys its object, after
// `last` has had its last use of it (a connection's close notice); false,
// with nothing touched, for any other h.
template <typename T, typename Last>
bool destroy_handle(void *h, HandleKind kind, Last last) {
    if (h == nullptr || !release_handle(h, kind)) return false;
    std::unique_ptr<T> obj(static_cast<T *>(h));
    last(*obj);
    return true;
}
template <typename T>
bool destroy_handle(void *h, HandleKind kind) {
    return destroy_handle<T>(h, kind, [](T &) {});
}

// Registers the object and hands it to the host; without memory for the
// record the object is freed and std::bad_alloc goes on to the boundary.
template <typename T>
void *hand_out_handle(std::unique_ptr<T> obj, HandleKind kind) {
    register_handle(obj.get(), kind);
    return obj.release();
}

}  // namespace sw
