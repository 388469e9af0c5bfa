#include "platform/refusing_heap.h"

#include <cstdlib>
#include <new>

namespace {
long allowed = -1;  // -1: not armed
bool refused = false;
// Only the thread that armed the heap is counted and refused: the file
// services' worker threads allocate when the host lets them, so a count that
// took them in would differ from run to run.
thread_local bool counted = false;

void* allocate(std::size_t size) {
  if (!counted) {
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
  }
  if (allowed == 0) {
    refused = true;
    throw std::bad_alloc();
  }
  if (allowed > 0) --allowed;
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}
}  // namespace

void refusing_heap::arm(long n) {
  refused = false;
  allowed = n;
  counted = true;
}

bool refusing_heap::disarm() {
  counted = false;
  allowed = -1;
  return refused;
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The forms that answer null: replaced too, so that every block of the
// program comes from malloc and goes back to free (a sanitizer build checks).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
