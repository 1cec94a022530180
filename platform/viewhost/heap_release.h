// Hands the heap's free memory back to the system once a burst of work is over: the allocator
// keeps what many threads freed, in arenas of their own, long after they have gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "core/common/plain_mutex.h"

namespace Viewhost {

// Sets the allocator's thresholds for mapping large blocks and trimming arenas once, and owns a
// thread that looks at the heap every `period`: once more than `growth` has been freed since it
// last looked, or the process holds that much more while as much lies free, the heap's free
// memory goes back to the system. One per process; any thread may make and destroy it.
class HeapRelease {
 public:
  HeapRelease(std::chrono::milliseconds period = std::chrono::seconds(1),
              size_t growth = size_t{16} << 20);
  ~HeapRelease();
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;

  // The resident memory of the process in bytes; 0 when it cannot be read.
  static size_t Resident();

 private:
  void Watch() EXCLUDES(mutex_);

  const std::chrono::milliseconds period_;
  const size_t growth_;
  Common::PlainMutex mutex_;
  Common::CondVar stop_;  // notified when the object goes
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace Viewhost
