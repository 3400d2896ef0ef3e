// Counted start and stop of the library.
#pragma once

namespace sw {

// 1 while the library is set up (between the first ssl_init and the last
// ssl_uninit). Read without the init lock, like the slot numbers.
bool setup_done();

}  // namespace sw
