// The per-thread free lists behind Pooled.
#include "enterprise/common/por/unit_pool.h"

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define POR_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POR_POOL_ASAN 1
#endif
#endif
#if defined(POR_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace Por::Detail {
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

void Poison(void* block, std::size_t bytes) {
#if defined(POR_POOL_ASAN)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

void Unpoison(void* block, std::size_t bytes) {
#if defined(POR_POOL_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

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
      const std::size_t bytes = (c + 1) * kGrain;
      while (FreeBlock* block = lists->heads[c]) {
        Unpoison(block, bytes);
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
        Unpoison(block, (c + 1) * kGrain);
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
  const std::size_t bytes = (c + 1) * kGrain;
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
  Poison(block, bytes);
}

}  // namespace Por::Detail
