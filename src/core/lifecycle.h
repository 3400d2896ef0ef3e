// Counted start and stop of the library.
#pragma once

namespace sw {

// 1 while the library is set up (between the first ssl_init and the last
// ssl_uninit). Read without the init lock, like the slot numbers.
bool setup_done();

// Called at the last ssl_uninit, after the slots are gone, for modules that
// keep process-wide OpenSSL state (fetched ciphers, session caches). Each
// registered function runs once per full tear-down, under the init lock.
using TeardownHook = void (*)();
void register_teardown_hook(TeardownHook hook);

}  // namespace sw
