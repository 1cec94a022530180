// The directory change watcher thread, its queue of watches, and the notification operations of
// the POSIX directory.
#include "core/file/unix/posix_dir_notify.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "core/common/assert.h"
#include "core/common/trace.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/file_error.h"

namespace file_detail {

// Lives from the first EnableNotification of its directory until the last of the directory
// objects that carry it (the owner, a directory handed to Notify) lets go of it. All but the path
// guarded by the watcher's mutex.
struct notification_watch {
  explicit notification_watch(std::string watchedPath) : path(std::move(watchedPath)) {}

  const std::string path;  // the owner's path; the thread never touches the owner itself
  // One counted reference.
  notification_callback* callback GUARDED_BY(Notifier::mutex) = nullptr;
  // The modification time seen last; (0, -1) before the first look, (0, -2) while stat fails.
  int64_t seconds GUARDED_BY(Notifier::mutex) = 0;
  int64_t nanoseconds GUARDED_BY(Notifier::mutex) = -1;
  bool queued GUARDED_BY(Notifier::mutex) = false;
  // The owner's, and one more while a report is being delivered.
  uint32_t references GUARDED_BY(Notifier::mutex) = 1;
  notification_watch* previous GUARDED_BY(Notifier::mutex) = nullptr;
  notification_watch* next GUARDED_BY(Notifier::mutex) = nullptr;
};

Common::PlainMutex Notifier::mutex;

namespace {

constexpr char kSource[] = "core/file/unix/posix_dir_notify";

// Everything the watcher shares but its mutex (Notifier::mutex, which guards all of it). Made on
// first use and never destroyed, so that the thread and late directory destructors may use it
// during exit.
struct Watcher {
  // Signalled when a watch arrives in an empty queue and when stop is set.
  Common::CondVar wake;
  pthread_t thread GUARDED_BY(Notifier::mutex){};
  bool running GUARDED_BY(Notifier::mutex) = false;
  // Set at exit; the thread is never started again.
  bool stopped GUARDED_BY(Notifier::mutex) = false;
  bool hooksRegistered GUARDED_BY(Notifier::mutex) = false;
  // Ring of queued watches, the next to look at first.
  notification_watch* head GUARDED_BY(Notifier::mutex) = nullptr;
  uint32_t queued GUARDED_BY(Notifier::mutex) = 0;
  uint64_t looks GUARDED_BY(Notifier::mutex) = 0;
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

void Queue(Watcher& w, notification_watch* watch) REQUIRES(Notifier::mutex) {
  if (watch->queued) return;
  watch->queued = true;
  ++w.queued;
  if (!w.head) {
    watch->previous = watch->next = watch;
    w.head = watch;
    w.wake.NotifyOne();
    return;
  }
  watch->next = w.head;
  watch->previous = w.head->previous;
  w.head->previous->next = watch;
  w.head->previous = watch;
}

void Unqueue(Watcher& w, notification_watch* watch) REQUIRES(Notifier::mutex) {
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
notification_callback* Detach(Watcher& w, notification_watch* watch) REQUIRES(Notifier::mutex) {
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

void StopNotificationThread() EXCLUDES(Notifier::mutex) {
  Watcher& w = State();
  pthread_t thread;
  {
    Common::PlainLock lock(Notifier::mutex);
    if (!w.running) return;
    // Watches still on at exit stay with their directories; nothing looks at them any more.
    while (w.head) Unqueue(w, w.head);
    w.running = false;
    w.stopped = true;
    thread = w.thread;
    w.wake.NotifyAll();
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
void BeforeFork() ACQUIRE(Notifier::mutex) { Notifier::mutex.Lock(); }
void AfterForkInParent() RELEASE(Notifier::mutex) { Notifier::mutex.Unlock(); }
void AfterForkInChild() RELEASE(Notifier::mutex) {
  Watcher& w = State();
  w.running = false;
  // The old one may count a waiter of the parent's thread: a fresh one takes its storage, and
  // the old one is not destroyed, as destroying a condition variable waits for its waiters.
  new (&w.wake) Common::CondVar;
  Notifier::mutex.Unlock();
}

// Starts the thread if it is not running; false when it cannot run. Called with the mutex held.
bool EnsureThread(Watcher& w) REQUIRES(Notifier::mutex) {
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

// Hands one change to the watch's callback through `temporary` (taken over), without the mutex:
// lets go of the mutex, which the caller's lock holds, and takes it again before it returns.
// The directory object given to Notify carries the watch, so the callback may resume it; the
// watch and the callback are held meanwhile, so the owner may end the watch or be destroyed.
void Report(notification_watch* watch, posix_dir* temporary) REQUIRES(Notifier::mutex) {
  Unqueue(State(), watch);
  Notifier::WatchOf(*temporary) = watch;
  ++watch->references;
  notification_callback* callback = watch->callback;
  Hold(callback);
  Notifier::mutex.Unlock();
  try {
    callback->Notify(temporary);
  } catch (const Common::Error& error) {
    Common::Trace(Common::TraceErrorLevel, error);
  } catch (...) {
    // Nobody waits for the outcome of a report: the thread goes on with the other watches.
  }
  Release(callback);
  delete temporary;  // lets go of the watch, freeing it when the owner has ended it meanwhile
  Notifier::mutex.Lock();
}

void* NotificationThread(void*) {
  Watcher& w = State();
  Common::PlainLock lock(Notifier::mutex);
  while (!w.stopped) {
    if (!w.head) {
      w.wake.Wait(lock);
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
        Report(watch, temporary);
        if (w.stopped) break;
      }
    }

    if (!w.head) continue;
    w.wake.WaitFor(lock, std::chrono::milliseconds(NotificationPeriodMs(w.queued)));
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
    Common::PlainLock lock(Notifier::mutex);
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
  Common::PlainLock lock(Notifier::mutex);
  if (dir.watch_) Queue(w, dir.watch_);
}

void Notifier::End(posix_dir& dir) {
  Watcher& w = State();
  notification_callback* released = nullptr;
  {
    Common::PlainLock lock(Notifier::mutex);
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
  Common::PlainLock lock(Notifier::mutex);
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
