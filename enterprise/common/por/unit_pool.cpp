// The per-thread free lists behind Pooled, or the heap itself under AddressSanitizer.
#include "enterprise/common/por/unit_pool.h"

#include <cstdint>
#include <new>

namespace Por::Detail {

#if defined(POR_POOL_HEAP_ONLY)

// Every block is the heap's at its exact size, so that the sanitizer sees each one as it is.
void* PoolAllocate(std::size_t size) { return ::operator new(size); }

void PoolFree(void* block, std::size_t size) noexcept {
#if defined(__cpp_sized_deallocation)
  ::operator delete(block, size);  // lets the sanitizer check the size against the allocation
#else
  (void)size;
  ::operator delete(block);
#endif
}

#else  // !POR_POOL_HEAP_ONLY

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 16;  // blocks up to 256 bytes; larger ones go to the heap
// The most blocks a list keeps: enough for the units of the objects a report has in flight.
constexpr uint32_t kMaxKept = 4096;

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadLists {
  FreeBlock* heads[kClasses] = {};
  uint32_t counts[kClasses] = {};
};

// A thread's lists, made on its first pooled free. Only pointers live in thread storage, in the
// initial-exec model: the pool sits on the path of every unit, and two words of static thread
// storage are affordable even where the library is opened late.
constinit thread_local ThreadLists* tLists [[gnu::tls_model("initial-exec")]] = nullptr;
constinit thread_local bool tClosed [[gnu::tls_model("initial-exec")]] = false;

// Returns the thread's kept blocks to the heap when the thread ends; a block freed later (by
// another thread-local's destructor) goes to the heap at once.
struct Reaper {
  void Arm() {}
  ~Reaper() {
    ThreadLists* lists = tLists;
    tLists = nullptr;
    tClosed = true;
    if (!lists) return;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* block = lists->heads[c]) {
        lists->heads[c] = block->next;
        ::operator delete(block);
      }
    }
    delete lists;
  }
};

thread_local Reaper tReaper;

// The class of a size; kClasses and above are served by the heap.
std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGrain; }

// This thread's lists, made now if need be; null once the thread is ending or out of memory.
// Once per thread: kept out of line so that the free path stays short.
[[gnu::noinline, gnu::cold]] ThreadLists* OpenLists() noexcept {
  if (tClosed) return nullptr;
  auto* lists = new (std::nothrow) ThreadLists;
  if (!lists) return nullptr;
  tReaper.Arm();  // registers the reaper's destructor for this thread
  tLists = lists;
  return lists;
}

}  // namespace

void* PoolAllocate(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (c < kClasses) {
    if (ThreadLists* lists = tLists) {
      if (FreeBlock* block = lists->heads[c]) {
        lists->heads[c] = block->next;
        --lists->counts[c];
        return block;
      }
    }
    // Whole classes, so a block fits every size of its class when it comes back.
    return ::operator new((c + 1) * kGrain);
  }
  return ::operator new(size);
}

void PoolFree(void* block, std::size_t size) noexcept {
  if (!block) return;
  const std::size_t c = ClassOf(size);
  if (c >= kClasses) {
    ::operator delete(block);
    return;
  }
  ThreadLists* lists = tLists;
  if (!lists) lists = OpenLists();
  if (!lists || lists->counts[c] >= kMaxKept) {
    ::operator delete(block);
    return;
  }
  auto* free = static_cast<FreeBlock*>(block);
  free->next = lists->heads[c];
  lists->heads[c] = free;
  ++lists->counts[c];
}

#endif  // !POR_POOL_HEAP_ONLY

}  // namespace Por::Detail
