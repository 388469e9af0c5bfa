// operator new that refuses on demand, for the tests of the services without
// memory. Linked into a test program, it replaces the program's operator new
// (the platform is linked statically, so the library's own strings and
// vectors come here too).
#pragma once

namespace refusing_heap {

// From now on the first `allowed` requests of the calling thread succeed and
// every later one throws std::bad_alloc (the nothrow forms answer null).
// Other threads allocate as ever.
void arm(long allowed);

// Back to plain malloc. True if a request was refused since arm.
bool disarm();

}  // namespace refusing_heap
