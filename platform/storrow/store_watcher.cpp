// The process's store watches: inotify and the fallback's timing on one thread, looks and
// subscription work on a few delivery threads, registrations on one writing thread.
#include "platform/storrow/store_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/common/catalogue.h"
#include "core/common/trace.h"
#include "core/common/utf.h"
#include "platform/storrow/failure_guard.h"
#include "platform/storrow/store_errors.h"

namespace Storrow {
namespace {

constexpr char kSource[] = "platform/storrow/store_watcher";
// Enough to deliver to many subscriptions side by side; a delivery is a copy into the reader.
constexpr int kDeliveryThreads = 4;
// A commit's writes reach the log's file before its flush, and readers see the commit only after
// that: after each wake-up the store is looked at again at these times after it, in case the
// commit was still on its way (a flush takes a fraction of a millisecond, or some on a busy disk);
// a quarter more at most is lost between two of them.
constexpr std::chrono::microseconds kSettle[] = {
    std::chrono::microseconds(250),   std::chrono::microseconds(500),
    std::chrono::microseconds(750),   std::chrono::microseconds(1000),
    std::chrono::microseconds(1250),  std::chrono::microseconds(1500),
    std::chrono::microseconds(2000),  std::chrono::microseconds(2500),
    std::chrono::microseconds(3000),  std::chrono::microseconds(4000),
    std::chrono::microseconds(5000),  std::chrono::microseconds(6000),
    std::chrono::microseconds(8000),  std::chrono::microseconds(10000),
    std::chrono::microseconds(13000), std::chrono::microseconds(16000),
    std::chrono::microseconds(20000), std::chrono::microseconds(25000),
    std::chrono::microseconds(32000), std::chrono::microseconds(45000),
    std::chrono::microseconds(64000)};
constexpr int kSettleSteps = sizeof(kSettle) / sizeof(kSettle[0]);
// A commit writes the log (and a checkpoint the database file); a link count, a rename or a
// removal tells of a file that may be another by now.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kIdentityMask = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED;
// Reads of the inotify descriptor per wake-up at most; the rest waits for the next round.
constexpr int kMostEventReads = 64;

// The watcher made by Process, for the reaper.
std::atomic<StoreWatcher*> processWatcher{nullptr};

// Joins the process watcher's threads when the library is unloaded or the process ends, so that
// none of them runs on over freed state.
struct Reaper {
  ~Reaper() {
    if (StoreWatcher* watcher = processWatcher.load()) watcher->Stop();
  }
} reaper;

// Names the calling thread, so that its share shows in the process's thread list.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// One text for both: a replacement is often a removal followed by a new file, and which of the
// two a look sees depends on when it comes.
Common::Error ReplacedError(const std::string& location, uint32_t line) {
  return MakeStoreError(ERROR_STORE_REPLACED, Common::Msg::StorrowStoreReplaced,
                        {Common::Utf8ToUtf16(location)},
                        Common::MakeLineTag(kSource, "Identity", line));
}

}  // namespace

StoreWatch::StoreWatch(StoreWatcher& watcher, std::string location, std::string file, FileId id)
    : watcher_(watcher), location_(std::move(location)), file_(std::move(file)), id_(id) {}

StoreWatch::~StoreWatch() { watcher_.Forget(*this); }

int64_t StoreWatch::LastSeen() const {
  Common::PlainLock lock(mutex_);
  return lastSeen_;
}

void StoreWatch::Add(const std::shared_ptr<StoreListener>& listener) {
  Common::Error failure = Common::NoError;
  {
    Common::PlainLock lock(mutex_);
    listeners_.emplace_back(listener.get(), listener);
    failure = failure_;
  }
  if (failure.GetCode() != 0) listener->StoreFailed(failure);
}

void StoreWatch::Remove(const StoreListener* listener) {
  Common::PlainLock lock(mutex_);
  // Compared without taking a reference, which could be the last one.
  std::erase_if(listeners_, [listener](const auto& held) {
    return held.first == listener || held.second.expired();
  });
}

std::vector<std::shared_ptr<StoreListener>> StoreWatch::Listeners() {
  std::vector<std::shared_ptr<StoreListener>> alive;
  Common::PlainLock lock(mutex_);
  alive.reserve(listeners_.size());
  for (const auto& [pointer, held] : listeners_) {
    if (std::shared_ptr<StoreListener> listener = held.lock()) alive.push_back(std::move(listener));
  }
  return alive;
}

void StoreWatch::Look(bool identity) {
  {
    Common::PlainLock lock(mutex_);
    if (failed_) return;
  }
  Common::Error failure = Common::NoError;
  if (identity) {
    struct stat info;
    if (stat(file_.c_str(), &info) != 0) {
      // Only a path that names nothing says the store is gone; other failures tell nothing.
      if (errno == ENOENT || errno == ENOTDIR) failure = ReplacedError(location_, __LINE__);
    } else if (!(FileId{info.st_dev, info.st_ino} == id_)) {
      failure = ReplacedError(location_, __LINE__);
    }
  }
  int64_t last = 0;
  if (failure.GetCode() == 0) {
    failure = CatchAll(Common::MakeLineTag(kSource, "Look", __LINE__),
                       [&] { last = LastChange(*look_); });
  }
  bool changed = false;
  {
    Common::PlainLock lock(mutex_);
    if (failure.GetCode() != 0) {
      failed_ = true;
      failure_ = failure;
    } else if (last != lastSeen_) {
      lastSeen_ = last;
      changed = true;
    }
  }
  if (failure.GetCode() == 0 && !changed) return;
  if (failure.GetCode() != 0) watcher_.Ended(*this);
  for (const std::shared_ptr<StoreListener>& listener : Listeners()) {
    if (failure.GetCode() != 0) {
      listener->StoreFailed(failure);
    } else {
      listener->StoreChanged(last);
    }
  }
}

Common::Error StoreWatch::RemoveRegistrations(const std::vector<int64_t>& ids) {
  return CatchAll(Common::MakeLineTag(kSource, "RemoveRegistrations", __LINE__), [&] {
    Transaction transaction(*writing_);
    const int64_t lockedAt = NowMs();
    for (int64_t id : ids) DeleteSubscriber(*writing_, id);
    PruneChangeLog(*writing_, lockedAt, watcher_.GoneAfterMs());
    transaction.Commit();
  });
}

void StoreWatch::KeepRegistrations() {
  std::vector<std::shared_ptr<StoreListener>> due;
  const int64_t now = NowMs();
  for (std::shared_ptr<StoreListener>& listener : Listeners()) {
    if (listener->RegistrationDue(now)) due.push_back(std::move(listener));
  }
  if (due.empty()) return;
  const Common::Error result =
      CatchAll(Common::MakeLineTag(kSource, "KeepRegistrations", __LINE__), [&] {
        Transaction transaction(*writing_);
        // Heard from now: the wait for the lock is over.
        const int64_t lockedAt = NowMs();
        for (const std::shared_ptr<StoreListener>& listener : due) {
          listener->KeepRegistration(*writing_, lockedAt);
        }
        PruneChangeLog(*writing_, lockedAt, watcher_.GoneAfterMs());
        transaction.Commit();
      });
  for (const std::shared_ptr<StoreListener>& listener : due) listener->RegistrationKept(result);
}

StoreWatcher& StoreWatcher::Process() {
  // Never freed, so that whatever still holds a subscription at the end finds it (stopped).
  static StoreWatcher* const watcher = [] {
    auto* made = new StoreWatcher(Options{});
    processWatcher.store(made);
    return made;
  }();
  return *watcher;
}

StoreWatcher::StoreWatcher(Options options)
    : options_([&] {
        if (!options.addWatch) {
          options.addWatch = [](int inotify, const std::string& path, uint32_t mask) {
            return inotify_add_watch(inotify, path.c_str(), mask);
          };
        }
        return options;
      }()) {}

StoreWatcher::~StoreWatcher() {
  Stop();
  if (inotify_ >= 0) close(inotify_);
  if (wakeup_ >= 0) close(wakeup_);
}

std::chrono::milliseconds StoreWatcher::RefreshInterval() const {
  return std::chrono::milliseconds(
      std::max<int64_t>(1, std::min<int64_t>(1000, GoneAfterMs() / 6)));
}

std::chrono::milliseconds StoreWatcher::AliveInterval() const {
  return std::chrono::milliseconds(
      std::max<int64_t>(1, std::min<int64_t>(10000, GoneAfterMs() / 6)));
}

void StoreWatcher::Stop() {
  std::deque<std::function<void()>> tasks;
  std::deque<Removal> removals;
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
    tasks.swap(tasks_);
    removals.swap(removals_);
  }
  taskQueued_.NotifyAll();
  removalQueued_.NotifyAll();
  WakeWatching();
  const std::thread::id self = std::this_thread::get_id();
  auto join = [self](std::thread& thread) {
    // A thread of its own that stops it (the process ending inside a delivery) ends by itself.
    if (thread.joinable() && thread.get_id() != self) thread.join();
  };
  join(watching_);
  for (std::thread& thread : delivering_) join(thread);
  join(writing_);
  // Dropped here, without a lock: a task may hold the last reference of a watch.
}

void StoreWatcher::WakeWatching() {
  if (wakeup_ < 0) return;
  const uint64_t one = 1;
  // A full counter wakes it as well.
  [[maybe_unused]] const ssize_t written = write(wakeup_, &one, sizeof one);
}

void StoreWatcher::StartLocked() {
  if (started_) return;
  started_ = true;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) inotifyError_ = errno;
  wakeup_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  try {
    watching_ = std::thread([this] { Watching(); });
    for (int i = 0; i < kDeliveryThreads; ++i) delivering_.emplace_back([this] { Delivering(); });
    writing_ = std::thread([this] { Writing(); });
  } catch (...) {
    // Without all of its threads it cannot serve: the ones started end again.
    stopping_ = true;
    taskQueued_.NotifyAll();
    removalQueued_.NotifyAll();
    WakeWatching();
    throw;
  }
}

bool StoreWatcher::WatchFilesLocked(Entry& entry, const StoreWatch::FileId& id, int& error) {
  if (inotify_ < 0) {
    error = inotifyError_;
    return false;
  }
  auto add = [&](const std::string& path, int& descriptor) REQUIRES(mutex_) {
    if (descriptor >= 0) return true;
    errno = 0;
    const int added = options_.addWatch(inotify_, path, kWatchMask);
    if (added < 0) {
      error = errno;
      return false;
    }
    // A file watched for another store already (its path names that store's file by now) keeps
    // its watch there: one inode has one watch descriptor.
    const auto [held, inserted] = byWatch_.emplace(added, id);
    if (!inserted && !(held->second == id)) {
      error = EEXIST;
      return false;
    }
    descriptor = added;
    return true;
  };
  if (!add(entry.file, entry.dbWatch)) return false;
  if (add(entry.file + "-wal", entry.logWatch)) return true;
  // Without a log file (a store that keeps a rollback journal) commits write the database file.
  return error == ENOENT;
}

std::shared_ptr<StoreWatch> StoreWatcher::Watch(const std::string& location) {
  // Opened as the subscriptions open theirs, so that whatever the location says holds for all.
  std::unique_ptr<StoreDatabase> look = StoreDatabase::Open(location, OpenMode::ReadWrite);
  const char* name = sqlite3_db_filename(look->Handle(), "main");
  const std::string file = name != nullptr ? name : "";
  struct stat info;
  if (stat(file.c_str(), &info) != 0) throw ReplacedError(location, __LINE__);
  const StoreWatch::FileId id{info.st_dev, info.st_ino};
  {
    Common::PlainLock lock(mutex_);
    if (stopping_) {
      throw MakeStoreError(ERROR_UNEXPECTED, Common::Msg::StorrowWatcherStopped, {},
                           Common::MakeLineTag(kSource, "Watch", __LINE__));
    }
    StartLocked();
  }
  std::shared_ptr<StoreWatch> made;
  std::shared_ptr<StoreWatch> existing;
  bool watched = false;
  int error = 0;
  {
    Common::PlainLock lock(mutex_);
    const auto found = entries_.find(id);
    // One that failed serves no new subscription: the file may be at its path again by now.
    if (found != entries_.end() && !found->second.ended) existing = found->second.watch.lock();
  }
  if (existing) return existing;
  made.reset(new StoreWatch(*this, location, file, id));
  made->look_ = std::move(look);
  made->writing_ = StoreDatabase::Open(location, OpenMode::ReadWrite);
  const int64_t last = LastChange(*made->look_);
  {
    Common::PlainLock lock(made->mutex_);  // not shared yet: never waits
    made->lastSeen_ = last;
  }
  {
    Common::PlainLock lock(mutex_);
    const auto found = entries_.find(id);
    if (found != entries_.end() && !found->second.ended) existing = found->second.watch.lock();
    if (!existing) {
      Entry& entry = entries_[id];
      entry = Entry{};
      entry.owner = made.get();
      entry.watch = made;
      entry.file = file;
      entry.nextLook = Clock::now() + options_.fallback;
      watched = WatchFilesLocked(entry, id, error);
    }
  }
  if (existing) return existing;  // made meanwhile by another thread; ours goes unused
  WakeWatching();
  if (!watched) {
    Common::Error trace =
        MakeStoreError(ERROR_STORE_NOT_WATCHED, Common::Msg::StorrowStoreNotWatched,
                       {Common::Utf8ToUtf16(location),
                        DecimalText(static_cast<uint64_t>(options_.fallback.count()))},
                       Common::MakeLineTag(kSource, "Watch", __LINE__));
    if (error != 0) Common::AddPosixError(trace, error);
    Common::Trace(Common::TraceWarning, trace);
  }
  return made;
}

void StoreWatcher::Forget(StoreWatch& watch) {
  Common::PlainLock lock(mutex_);
  const auto found = entries_.find(watch.id_);
  if (found == entries_.end() || found->second.owner != &watch) return;
  for (int descriptor : {found->second.dbWatch, found->second.logWatch}) {
    if (descriptor < 0) continue;
    byWatch_.erase(descriptor);
    inotify_rm_watch(inotify_, descriptor);
  }
  entries_.erase(found);
}

void StoreWatcher::Ended(StoreWatch& watch) {
  Common::PlainLock lock(mutex_);
  const auto found = entries_.find(watch.id_);
  if (found == entries_.end() || found->second.owner != &watch) return;
  Entry& entry = found->second;
  entry.ended = true;
  for (int* descriptor : {&entry.dbWatch, &entry.logWatch}) {
    if (*descriptor < 0) continue;
    byWatch_.erase(*descriptor);
    inotify_rm_watch(inotify_, *descriptor);
    *descriptor = -1;
  }
}

void StoreWatcher::Post(std::function<void()> task) {
  {
    Common::PlainLock lock(mutex_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      taskQueued_.NotifyOne();
      return;
    }
  }
  // Dropped without the lock: it may hold the last reference of a watch.
  task = nullptr;
}

void StoreWatcher::PostRemoval(std::shared_ptr<StoreWatch> watch, int64_t id,
                               std::function<void()> done) {
  {
    Common::PlainLock lock(mutex_);
    if (!stopping_) {
      removals_.push_back(Removal{std::move(watch), id, std::move(done)});
      removalQueued_.NotifyOne();
      return;
    }
  }
  watch.reset();
  done = nullptr;
}

void StoreWatcher::QueueLookLocked(Entry& entry, bool identity) {
  if (entry.looking) {
    entry.lookAgain = true;
    entry.againIdentity = entry.againIdentity || identity;
    return;
  }
  std::shared_ptr<StoreWatch> watch = entry.watch.lock();
  if (!watch) return;
  entry.looking = true;
  // The task holds the watch; the delivery thread drops it without the lock.
  tasks_.push_back([this, watch, identity] {
    watch->Look(identity);
    Common::PlainLock lock(mutex_);
    const auto found = entries_.find(watch->id_);
    if (found == entries_.end() || found->second.owner != watch.get()) return;
    Entry& again = found->second;
    again.looking = false;
    if (again.lookAgain && !again.ended && !stopping_) {
      again.lookAgain = false;
      const bool withIdentity = again.againIdentity;
      again.againIdentity = false;
      QueueLookLocked(again, withIdentity);
    }
  });
  taskQueued_.NotifyOne();
}

void StoreWatcher::ReadEvents(Clock::time_point now) {
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (int i = 0; i < kMostEventReads; ++i) {
    const ssize_t length = read(inotify_, buffer, sizeof buffer);
    if (length <= 0) return;  // EAGAIN: all read
    Common::PlainLock lock(mutex_);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: every store is looked at.
        for (auto& [id, entry] : entries_) {
          entry.lookDue = true;
          entry.identityDue = true;
        }
        continue;
      }
      const auto store = byWatch_.find(event->wd);
      if (store == byWatch_.end()) continue;
      const auto found = entries_.find(store->second);
      if ((event->mask & IN_IGNORED) != 0) byWatch_.erase(store);
      if (found == entries_.end()) continue;
      Entry& entry = found->second;
      entry.lastEvent = now;
      entry.settle = 0;
      entry.lookDue = true;
      if ((event->mask & kIdentityMask) != 0) entry.identityDue = true;
      if ((event->mask & IN_IGNORED) != 0) {
        if (entry.dbWatch == event->wd) entry.dbWatch = -1;
        if (entry.logWatch == event->wd) entry.logWatch = -1;
      }
    }
  }
}

void StoreWatcher::Watching() {
  NameThread("storrow-watch");
  Common::PlainLock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    // Nothing to wait for still wakes it now and then; a new store wakes it at once.
    Clock::time_point wake = now + std::chrono::seconds(10);
    for (auto& [id, entry] : entries_) {
      if (entry.ended) continue;
      const bool fallback = now >= entry.nextLook;
      bool settled = false;
      while (entry.settle >= 0 && now >= entry.lastEvent + kSettle[entry.settle]) {
        settled = true;
        if (++entry.settle == kSettleSteps) entry.settle = -1;
      }
      if (fallback) {
        entry.nextLook = now + options_.fallback;
        // A watched store whose log's watch went (the log was removed) gets it again.
        if (entry.dbWatch >= 0 && entry.logWatch < 0) {
          int error = 0;
          WatchFilesLocked(entry, id, error);
        }
      }
      if (fallback || settled || entry.lookDue) {
        QueueLookLocked(entry, fallback || entry.identityDue);
        entry.lookDue = false;
        entry.identityDue = false;
      }
      wake = std::min(wake, entry.nextLook);
      if (entry.settle >= 0) wake = std::min(wake, entry.lastEvent + kSettle[entry.settle]);
    }
    lock.Unlock();
    pollfd fds[2] = {{wakeup_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const auto left = std::max(Clock::duration::zero(), wake - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const int ready = ppoll(fds, inotify_ >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t got = read(wakeup_, &count, sizeof count);
    }
    if (ready > 0 && inotify_ >= 0 && (fds[1].revents & POLLIN) != 0) ReadEvents(Clock::now());
    lock.Lock();
  }
}

void StoreWatcher::Delivering() {
  NameThread("storrow-deliver");
  Common::PlainLock lock(mutex_);
  for (;;) {
    taskQueued_.Wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;  // without the lock: it may hold the last reference of a watch
    lock.Lock();
  }
}

void StoreWatcher::Writing() {
  NameThread("storrow-write");
  Common::PlainLock lock(mutex_);
  Clock::time_point nextRound = Clock::now() + RefreshInterval();
  while (!stopping_) {
    removalQueued_.WaitUntil(lock, nextRound,
                             [this]() REQUIRES(mutex_) { return stopping_ || !removals_.empty(); });
    if (stopping_) return;
    std::deque<Removal> removals;
    removals.swap(removals_);
    std::vector<std::shared_ptr<StoreWatch>> stores;
    if (Clock::now() >= nextRound) {
      nextRound = Clock::now() + RefreshInterval();
      for (auto& [id, entry] : entries_) {
        if (entry.ended) continue;
        if (std::shared_ptr<StoreWatch> watch = entry.watch.lock()) stores.push_back(watch);
      }
    }
    lock.Unlock();
    // The removals of one store go in one transaction.
    while (!removals.empty()) {
      StoreWatch* store = removals.front().watch.get();
      std::vector<int64_t> ids;
      for (const Removal& removal : removals) {
        if (removal.watch.get() == store) ids.push_back(removal.id);
      }
      // A registration left behind by a failure here goes stale and is pruned by the writers.
      store->RemoveRegistrations(ids);
      for (auto removal = removals.begin(); removal != removals.end();) {
        if (removal->watch.get() != store) {
          ++removal;
          continue;
        }
        if (removal->done) removal->done();
        removal = removals.erase(removal);
      }
    }
    for (const std::shared_ptr<StoreWatch>& store : stores) store->KeepRegistrations();
    stores.clear();  // without the lock: it may hold the last reference of a watch
    lock.Lock();
  }
}

}  // namespace Storrow
