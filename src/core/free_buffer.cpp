#include "core/out_buffer.h"
#include "sealwire.h"

extern "C" SEALWIRE_API void SEALWIRE_CALL ssl_free_buffer(void *buf) {
    if (buf != nullptr) sw::free_out_buffer(buf);
}
