// The last steps of objects that may not end on the thread that lets them go, run on a thread of
// their own that is joined before its library is unloaded.
//
//   Async::Reaper& LibraryReaper() {
//     static Async::Reaper reaper;  // one per library
//     return reaper;
//   }
//   LibraryReaper().Hand([owned] { delete owned; });  // not on this thread: it must wait for us
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "core/common/noncopyable.h"
#include "core/common/plain_mutex.h"

namespace Async {

// Runs each handed step once, in turn, on the reaper's one thread. The destructor lets that
// thread finish every step handed so far, joins it, and runs here whatever no thread could take;
// so a library whose reaper is a static never leaves a step running over its freed state when it
// is unloaded or the process ends. Any thread may hand steps, a step as well.
class Reaper : private Common::NonCopyable {
 public:
  // Starts the reaper's thread to run `body`; throws std::system_error when none can start.
  using ThreadStart = std::thread (*)(std::function<void()> body);

  // `start` makes the reaper's thread (tests give one that fails).
  explicit Reaper(ThreadStart start = StartThread) : start_(start) {}
  ~Reaper();

  // Runs `step` (which must not throw) on the reaper's thread, started when none runs yet. When no
  // thread can be started, the step waits for the next Hand that can start one, or for the
  // destructor. Once the reaper is ending, the step runs at once on the calling thread. Throws
  // std::bad_alloc when the step cannot even be kept.
  void Hand(std::function<void()> step) EXCLUDES(mutex_);

  // The ThreadStart of a reaper that was given none.
  static std::thread StartThread(std::function<void()> body) {
    return std::thread(std::move(body));
  }

 private:
  void Run() EXCLUDES(mutex_);

  const ThreadStart start_;

  Common::PlainMutex mutex_;
  Common::CondVar changed_;  // a step was handed, or stopping_ was set
  std::deque<std::function<void()>> steps_ GUARDED_BY(mutex_);
  // The thread has been started.
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace Async
