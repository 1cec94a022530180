// Recycled memory for the small objects that in-memory units are made of: a free list per thread
// and size class, so that decoding an object after another reuses the blocks the last one freed.
#pragma once

#include <cstddef>

namespace Por::Detail {

// A block of at least `size` bytes, from this thread's free list when it has one. Any thread.
void* PoolAllocate(std::size_t size);
// Gives back a block PoolAllocate returned for the same `size`; it joins this thread's list (any
// thread may free what another allocated) or returns to the heap when that list is full or this
// thread is ending. Blocks on a list are poisoned under AddressSanitizer.
void PoolFree(void* block, std::size_t size) noexcept;

// Base of a class whose objects come from the pool. The size passed to delete is that of the
// dynamic type, so a class with a virtual destructor may be deleted through its base.
struct Pooled {
  static void* operator new(std::size_t size) { return PoolAllocate(size); }
  static void operator delete(void* block, std::size_t size) noexcept { PoolFree(block, size); }
};

// An allocator over the pool, for the small sequences inside units.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(PoolAllocate(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { PoolFree(block, n * sizeof(T)); }
  friend bool operator==(const PoolAllocator&, const PoolAllocator&) noexcept { return true; }
};

}  // namespace Por::Detail
