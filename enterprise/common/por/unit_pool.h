// Recycled memory for the small objects that in-memory units are made of: a free list per thread
// and size class, so that decoding an object after another reuses the blocks the last one freed.
//
//   struct Leaf : Por::Detail::Pooled {  // new and delete go through the pool
//     uint32_t value = 0;
//   };
//   auto leaf = std::make_unique<Leaf>();
//   std::vector<int, Por::Detail::PoolAllocator<int>> small;  // a sequence in pooled blocks
//
// Threads: any thread may destroy what another made. A freed block joins the lists of the thread
// that frees it and serves that thread's next allocations; the thread that made it gets nothing
// back. So a thread that only frees keeps up to 4096 blocks of each class, and a thread that
// only makes takes every block from the heap. The lists are the thread's own and take no lock;
// when a thread ends its kept blocks go back to the heap, and so does a block freed after that.
//
// Under AddressSanitizer the pool keeps nothing: every block is taken from the heap at its exact
// size and given straight back, so a use after free, a use past the end into the slack of a class
// and a block given back with the wrong size are reported as for any other heap object.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define POR_POOL_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POR_POOL_HEAP_ONLY 1
#endif
#endif

namespace Por::Detail {

// A block of at least `size` bytes, from this thread's free list when it has one. Any thread.
void* PoolAllocate(std::size_t size);
// Gives back a block PoolAllocate returned for the same `size`; it joins this thread's list (any
// thread may free what another allocated) or returns to the heap when that list is full or this
// thread is ending.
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
