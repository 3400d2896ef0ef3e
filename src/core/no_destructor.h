// A T built in static storage on first use and never destroyed. For the
// process-wide state that exports use: they may run on other threads while
// the process exits, after static destructors (and OpenSSL's own exit
// handler) have run, so no destruction point is known to be free of users.
// No heap: nothing here can fail for memory but T's own constructor, and a
// constructor that throws leaves the next first use to try again.
//
//   State &state() {
//       static NoDestructor<State> s;
//       return *s;
//   }
#pragma once

#include <new>
#include <utility>

namespace sw {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args &&...args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor &) = delete;
    NoDestructor &operator=(const NoDestructor &) = delete;
    // Trivial: nothing registers a destructor at exit.
    ~NoDestructor() = default;

    T &operator*() { return *get(); }
    T *operator->() { return get(); }
    T *get() { return std::launder(reinterpret_cast<T *>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace sw
