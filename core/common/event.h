// An event that threads wait on, with manual or automatic reset and timed waits.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "core/common/noncopyable.h"

namespace Common {

struct EventWaiter;

class Event : private NonCopyable {
 public:
  // A manual-reset event stays signaled until Reset and wakes every waiter; an automatic one
  // wakes one waiter per Set.
  Event(bool manualReset, bool initialState);
  // Destroying an event that somebody waits on is an assertion failure.
  ~Event();

  void Set();
  void Reset();
  // True when the event was or became signaled within `milliseconds` (all ones: no limit, 0: only
  // test). An automatic event's signal is consumed.
  bool Wait(uint32_t milliseconds);
  bool WaitForever() { return Wait(~0u); }

 private:
  struct Data;
  Data* data_;
};

}  // namespace Common
