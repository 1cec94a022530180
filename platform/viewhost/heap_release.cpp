// The hand-back of free heap memory after a burst.
#include "platform/viewhost/heap_release.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace Viewhost {

HeapRelease::HeapRelease(std::chrono::milliseconds period, size_t growth)
    : period_(period), growth_(growth), thread_([this] { Watch(); }) {}

HeapRelease::~HeapRelease() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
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
  size_t handedBack = Resident();  // the level after the last hand-back (or the start)
  size_t before = handedBack;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    const size_t now = Resident();
    // While memory still grows the burst goes on, and what is freed would soon be used again.
    if (now > handedBack + growth_ && now <= before + growth_ / 16) {
      ::malloc_trim(0);
      handedBack = Resident();
    } else if (now < handedBack) {
      handedBack = now;
    }
    before = now;
    lock.lock();
  }
}

}  // namespace Viewhost
