/*
 * Gives a result buffer back to the array allocator; null is ignored.
 */
#include "core/boundary_guard.h"
#include "core/out_buffer.h"
#include "sealwire.h"

extern "C" SEALWIRE_API void SEALWIRE_CALL ssl_free_buffer(void *buf) try {
    if (buf != nullptr) sw::free_out_buffer(buf);
} catch (...) {
    sw::failed_at_boundary(__func__);
}
