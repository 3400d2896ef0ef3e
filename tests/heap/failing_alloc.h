// C++ allocations that fail on demand, for tests of what the library does
// without memory. Linking this file replaces the global operator new and
// delete of the test program, and so of the library it loads.
#pragma once

namespace testsupport {

// On the calling thread, the next `allowed` C++ allocations succeed and
// every later one fails (std::bad_alloc, or null from the nothrow forms)
// until stop_failing_allocations().
void fail_allocations_after(int allowed);
void stop_failing_allocations();
// Allocations refused on this thread since fail_allocations_after.
int refused_allocations();

}  // namespace testsupport
