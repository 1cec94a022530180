// Out-of-memory on demand for tests: replaces the program's global operator new and delete.
// Include it in exactly one source file of a test program (the replacements are not inline).
// Header only and free of the system's libraries.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

namespace Testing {

// How many allocations of this thread may still succeed before every further one fails; -1: none
// fails.
inline thread_local int64_t gAllocationsBeforeFailure = -1;

// While it lives, the allocation after the next `allowed` ones of the thread that made it fails
// with std::bad_alloc, and so does every one after it on that thread; other threads allocate as
// usual. Not nestable.
class FailingAllocation {
 public:
  explicit FailingAllocation(int64_t allowed = 0) { gAllocationsBeforeFailure = allowed; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  ~FailingAllocation() { gAllocationsBeforeFailure = -1; }
};

}  // namespace Testing

void* operator new(std::size_t size) {
  int64_t& left = Testing::gAllocationsBeforeFailure;
  if (left == 0) throw std::bad_alloc();
  if (left > 0) --left;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// Out of line, so that the compiler never sees a new-expression's memory reach free().
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
