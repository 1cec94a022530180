// The directory change watcher thread, its queue of watches, and the notification operations of
// the POSIX directory.
#include "core/file/unix/posix_dir_notify.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "core/common/assert.h"
#include "core/common/trace.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/file_error.h"

namespace file_detail {

// Lives from the first EnableNotification of its directory until the last of the directory
// objects that carry it (the owner, a directory handed to Notify) lets go of it.
struct notification_watch {
  explicit notification_watch(std::string watchedPath) : path(std::move(watchedPath)) {}

  const std::string path;  // the owner's path; the thread never touches the owner itself
  notification_callback* callback = nullptr;  // one counted reference
  // The modification time seen last; (0, -1) before the first look, (0, -2) while stat fails.
  int64_t seconds = 0;
  int64_t nanoseconds = -1;
  bool queued = false;
  // The owner's, and one more while a report is being delivered.
  uint32_t references = 1;
  notification_watch* previous = nullptr;
  notification_watch* next = nullptr;
};

namespace {

constexpr char kSource[] = "core/file/unix/posix_dir_notify";

// Everything the watcher shares. Made on first use and never destroyed, so that the thread and
// late directory destructors may use it during exit.
struct Watcher {
  std::mutex mutex;
  // Signalled when a watch arrives in an empty queue and when stop is set.
  std::condition_variable wake;
  // All below guarded by `mutex`, as is every notification_watch and every posix_dir::watch_.
  pthread_t thread{};
  bool running = false;
  bool stopped = false;  // set at exit; the thread is never started again
  bool hooksRegistered = false;
  notification_watch* head = nullptr;  // ring of queued watches, the next to look at first
  uint32_t queued = 0;
  uint64_t looks = 0;
};

Watcher& State() {
  static Watcher* const watcher = new Watcher;
  return *watcher;
}

void Hold(notification_callback* callback) { callback->references.fetch_add(1); }

// Never called with the mutex held: Destroy may do anything, including ending other watches.
void Release(notification_callback* callback) {
  if (callback && callback->references.fetch_sub(1) == 1) callback->Destroy();
}

void Queue(Watcher& w, notification_watch* watch) {
  if (watch->queued) return;
  watch->queued = true;
  ++w.queued;
  if (!w.head) {
    watch->previous = watch->next = watch;
    w.head = watch;
    w.wake.notify_one();
    return;
  }
  watch->next = w.head;
  watch->previous = w.head->previous;
  w.head->previous->next = watch;
  w.head->previous = watch;
}

void Unqueue(Watcher& w, notification_watch* watch) {
  if (!watch->queued) return;
  watch->queued = false;
  --w.queued;
  if (watch->next == watch) {
    w.head = nullptr;
  } else {
    watch->previous->next = watch->next;
    watch->next->previous = watch->previous;
    if (w.head == watch) w.head = watch->next;
  }
  watch->previous = watch->next = nullptr;
}

// Drops one directory's hold on its watch; the callback to release once the mutex is let go,
// when the watch was freed.
notification_callback* Detach(Watcher& w, notification_watch* watch) {
  notification_callback* released = nullptr;
  if (--watch->references == 0) {
    Unqueue(w, watch);
    released = watch->callback;
    delete watch;
  }
  return released;
}

void* NotificationThread(void*);

// new T(path), or null when memory runs out (also for the copy of the path).
template <class T>
T* MakeWithPath(const std::string& path) noexcept {
  try {
    return new T(path);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void StopNotificationThread() {
  Watcher& w = State();
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.running) return;
    // Watches still on at exit stay with their directories; nothing looks at them any more.
    while (w.head) Unqueue(w, w.head);
    w.running = false;
    w.stopped = true;
    thread = w.thread;
    w.wake.notify_all();
  }
  // exit called from inside Notify: this is the watcher thread, which cannot wait for itself.
  if (pthread_equal(thread, pthread_self())) {
    pthread_detach(thread);
    return;
  }
  const int res = pthread_join(thread, nullptr);
  Common::Verify(res == 0, "!res", kSource, __LINE__);
}

// A forked child has no watcher thread: it must not wait for one at exit, and may start its own.
void BeforeFork() { State().mutex.lock(); }
void AfterForkInParent() { State().mutex.unlock(); }
void AfterForkInChild() {
  Watcher& w = State();
  w.running = false;
  // The old one may count a waiter of the parent's thread: a fresh one takes its storage, and
  // the old one is not destroyed, as destroying a condition variable waits for its waiters.
  new (&w.wake) std::condition_variable;
  w.mutex.unlock();
}

// Starts the thread if it is not running; false when it cannot run. Called with the mutex held.
bool EnsureThread(Watcher& w) {
  if (w.running) return true;
  if (w.stopped) return false;
  if (!w.hooksRegistered) {
    // Registered now rather than before main: the thread then stops before anything that existed
    // when it started is torn down.
    if (atexit(StopNotificationThread) != 0) return false;
    if (pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) != 0) return false;
    w.hooksRegistered = true;
  }
  if (pthread_create(&w.thread, nullptr, NotificationThread, nullptr) != 0) return false;
  w.running = true;
  return true;
}

// Hands one change to the watch's callback through `temporary` (taken over), without the mutex.
// The directory object given to Notify carries the watch, so the callback may resume it; the
// watch and the callback are held meanwhile, so the owner may end the watch or be destroyed.
void Report(std::unique_lock<std::mutex>& lock, notification_watch* watch, posix_dir* temporary) {
  Unqueue(State(), watch);
  Notifier::WatchOf(*temporary) = watch;
  ++watch->references;
  notification_callback* callback = watch->callback;
  Hold(callback);
  lock.unlock();
  try {
    callback->Notify(temporary);
  } catch (const Common::Error& error) {
    Common::Trace(Common::TraceErrorLevel, error);
  } catch (...) {
    // Nobody waits for the outcome of a report: the thread goes on with the other watches.
  }
  Release(callback);
  delete temporary;  // lets go of the watch, freeing it when the owner has ended it meanwhile
  lock.lock();
}

void* NotificationThread(void*) {
  Watcher& w = State();
  std::unique_lock<std::mutex> lock(w.mutex);
  while (!w.stopped) {
    if (!w.head) {
      w.wake.wait(lock);
      continue;
    }
    notification_watch* watch = w.head;
    w.head = watch->next;
    ++w.looks;

    struct stat status;
    int64_t seconds = 0;
    int64_t nanoseconds = -2;
    if (stat(watch->path.c_str(), &status) == 0) {
      seconds = status.st_mtim.tv_sec;
      nanoseconds = status.st_mtim.tv_nsec;
    }
    if (seconds != watch->seconds || nanoseconds != watch->nanoseconds) {
      const bool firstLook = watch->seconds == 0 && watch->nanoseconds == -1;
      posix_dir* temporary = firstLook ? nullptr : MakeWithPath<posix_dir>(watch->path);
      // Without memory for the report the time is not taken, so a later look reports the change.
      if (firstLook || temporary) {
        watch->seconds = seconds;
        watch->nanoseconds = nanoseconds;
      }
      if (temporary) {
        Report(lock, watch, temporary);
        if (w.stopped) break;
      }
    }

    if (!w.head) continue;
    w.wake.wait_for(lock, std::chrono::milliseconds(NotificationPeriodMs(w.queued)));
  }
  return nullptr;
}

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

}  // namespace

void Notifier::Enable(posix_dir& dir, notification_callback* callback) {
  Watcher& w = State();
  notification_callback* released = nullptr;
  uint32_t failure = 0;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    notification_watch*& watch = dir.watch_;
    if (callback && !watch) {
      if (!EnsureThread(w)) {
        failure = kFileErrorOpen;
      } else if (!(watch = MakeWithPath<notification_watch>(dir.GetPath()))) {
        failure = kFileErrorOutOfMemory;
      }
    }
    if (failure) {
      // Nothing was made; an existing watch is left as it was.
    } else if (callback) {
      released = watch->callback;
      Hold(callback);
      watch->callback = callback;
      Queue(w, watch);
    } else if (watch) {
      released = Detach(w, watch);
      watch = nullptr;
    }
  }
  Release(released);
  if (failure == kFileErrorOpen) {
    dir.SetLastError(
        FileError(kFileErrorOpen, Common::Msg::FileOpenError, Tag("EnableNotification", __LINE__)));
  } else if (failure) {
    dir.SetLastError(FileError(kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory,
                               Tag("EnableNotification", __LINE__)));
  } else {
    dir.SetLastError(Common::Error());
  }
}

void Notifier::Resume(posix_dir& dir) {
  Watcher& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (dir.watch_) Queue(w, dir.watch_);
}

void Notifier::End(posix_dir& dir) {
  Watcher& w = State();
  notification_callback* released = nullptr;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!dir.watch_) return;
    released = Detach(w, dir.watch_);
    dir.watch_ = nullptr;
  }
  Release(released);
}

notification_watch*& Notifier::WatchOf(posix_dir& dir) { return dir.watch_; }

uint32_t NotificationPeriodMs(uint32_t queued) {
  const uint32_t share = queued ? 1000 / queued : 1000;
  return share < 100 ? 100 : share;
}

uint64_t NotificationLookCount() {
  Watcher& w = State();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.looks;
}

}  // namespace file_detail

// Whoever destroys the directory owns it, so the unlocked look at watch_ races with nobody.
posix_dir::~posix_dir() {
  if (watch_) file_detail::Notifier::End(*this);
}

void posix_dir::EnableNotification(notification_callback* callback) {
  file_detail::Notifier::Enable(*this, callback);
}

void posix_dir::ResumeNotification() { file_detail::Notifier::Resume(*this); }
