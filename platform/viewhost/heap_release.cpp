// The hand-back of free heap memory after a burst.
#include "platform/viewhost/heap_release.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace Viewhost {

HeapRelease::HeapRelease(std::chrono::milliseconds period, size_t growth)
    : period_(period), growth_(growth) {
  // Fixed, because the allocator raises both after each large block it frees: then the blocks of
  // a burst of large calls come from the arenas, whose free tops are never given back (a trim
  // gives back only the free memory inside an arena, and the top of the first one).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // mapped on their own, unmapped when freed
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);     // an arena's free top beyond this goes back
  thread_ = std::thread([this] { Watch(); });
}

HeapRelease::~HeapRelease() {
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
  }
  stop_.NotifyAll();
  thread_.join();
}

size_t HeapRelease::Resident() {
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

void HeapRelease::Watch() {
  // The levels after the last hand-back (or at the start); each falls with what it measures.
  size_t resident = Resident();
  size_t free = ::mallinfo2().fordblks;
  Common::PlainLock lock(mutex_);
  while (!stop_.WaitFor(lock, period_, [this]() REQUIRES(mutex_) { return stopping_; })) {
    lock.Unlock();
    const size_t residentNow = Resident();
    const size_t freeNow = ::mallinfo2().fordblks;
    // Much freed since, or much more held while enough lies free. What was handed back still
    // counts as free, so only what was freed since makes the allocator keep more.
    if (freeNow > free + growth_ || (residentNow > resident + growth_ && freeNow > growth_)) {
      ::malloc_trim(0);
      resident = Resident();
      free = ::mallinfo2().fordblks;
    } else {
      resident = std::min(resident, residentNow);
      free = std::min(free, freeNow);
    }
    lock.Lock();
  }
}

}  // namespace Viewhost
