// Watching store files for commits, and the few threads that serve every subscription of a
// process: one watch per store file, shared by all of that store's subscriptions, woken by inotify
// on the store's log and database files, with a slow look at each store as the fallback.
//
//   StoreWatcher& watcher = StoreWatcher::Process();
//   std::shared_ptr<StoreWatch> watch = watcher.Watch(location);  // opens, watches, may throw
//   watch->Add(listener);           // StoreChanged and StoreFailed come on a delivery thread
//   watcher.Post([listener] { ... });  // runs on a delivery thread
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/store_database.h"

namespace Storrow {

class StoreWatcher;

// What a store's watch tells each of the store's listeners, and how their registrations are kept
// in the store. Implemented by the subscriptions; held weakly, so a listener that is gone is left
// out by itself.
class StoreListener {
 public:
  virtual ~StoreListener() = default;

  // The store's log has reached `last` (the number of its last change) since the last call. A
  // delivery thread; one call at a time per store.
  virtual void StoreChanged(int64_t last) = 0;
  // The store can no longer be followed (`reason`: its file was replaced or removed, or reading
  // it failed). Once, on a delivery thread.
  virtual void StoreFailed(const Common::Error& reason) = 0;

  // Whether its registration is to be written at `nowMs`. The writing thread.
  virtual bool RegistrationDue(int64_t nowMs) = 0;
  // Its part of the store's periodic registration transaction, open on `db`: writes its position
  // when that is due and registers again when its row was taken for gone (where nothing it still
  // needed was pruned since). Throws what fails the transaction. The writing thread.
  virtual void KeepRegistration(StoreDatabase& db, int64_t nowMs) = 0;
  // The end of that transaction: success, ERROR_STORE_BUSY (nothing was written; the next round
  // tries again) or the failure. The writing thread.
  virtual void RegistrationKept(const Common::Error& result) = 0;
};

// One store file watched for commits. Owns a connection for looking at the log (a delivery
// thread's, one look at a time) and one for writing registrations (the writing thread's). Shared
// by the subscriptions of the file; the watcher that made it must outlive it.
class StoreWatch {
 public:
  ~StoreWatch();
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // The number of the last change it has seen in the log.
  int64_t LastSeen() const EXCLUDES(mutex_);

  // Adds a listener, which gets every later StoreChanged, and StoreFailed (at once on the calling
  // thread when the watch has failed already). Any thread.
  void Add(const std::shared_ptr<StoreListener>& listener) EXCLUDES(mutex_);
  // Leaves the listener out of later calls; a call in progress still ends. Any thread.
  void Remove(const StoreListener* listener) EXCLUDES(mutex_);

 private:
  friend class StoreWatcher;
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const FileId& other) const {
      return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FileId& other) const {
      return device == other.device && inode == other.inode;
    }
  };

  StoreWatch(StoreWatcher& watcher, std::string location, std::string file, FileId id);
  // The listeners still there, each held for the caller, who drops them without a lock.
  std::vector<std::shared_ptr<StoreListener>> Listeners() EXCLUDES(mutex_);
  // One look: whether the file at the path is still this one (when `identity`), and the log's end.
  // A delivery thread, one look at a time.
  void Look(bool identity) EXCLUDES(mutex_);
  // One registration round: the writing thread.
  void KeepRegistrations();
  // Removes the registrations `ids` and prunes, in one write transaction on the writing
  // connection (ERROR_STORE_BUSY or the failure). The writing thread.
  Common::Error RemoveRegistrations(const std::vector<int64_t>& ids);

  StoreWatcher& watcher_;
  const std::string location_;
  const std::string file_;  // the path of the database file
  const FileId id_;
  std::unique_ptr<StoreDatabase> look_;     // one delivery thread's at a time (see Look)
  std::unique_ptr<StoreDatabase> writing_;  // the writing thread's

  mutable Common::PlainMutex mutex_;
  std::vector<std::pair<const StoreListener*, std::weak_ptr<StoreListener>>> listeners_
      GUARDED_BY(mutex_);
  int64_t lastSeen_ GUARDED_BY(mutex_) = 0;
  bool failed_ GUARDED_BY(mutex_) = false;
  Common::Error failure_ GUARDED_BY(mutex_) = Common::NoError;
};

// The watches of one process and its threads: one that waits on inotify and keeps the time of
// each store's looks, a few delivery threads that run the looks and every subscription's work,
// and one writing thread that keeps registrations (a busy store delays only that). The threads
// start with the first watch and are joined when it stops. Any thread may call it.
class StoreWatcher {
 public:
  // Sets an inotify watch as inotify_add_watch does (a descriptor, or -1 with errno).
  using AddWatch = std::function<int(int inotify, const std::string& path, uint32_t mask)>;

  struct Options {
    // How often every store is looked at anyway, whatever inotify says or misses (a network file
    // system, a watch limit); a replaced store file is noticed at this pace at the latest.
    std::chrono::milliseconds fallback{1000};
    // A registration not refreshed for this long counts as gone; registrations are written a
    // sixth of it apart at most (every second, and every 10 s when nothing moved, by default).
    int64_t goneAfterMs = kGoneAfterMs;
    // inotify_add_watch when empty.
    AddWatch addWatch;
  };

  // The process's own, made at the first call and never freed; its threads are joined when the
  // library is unloaded or the process ends.
  static StoreWatcher& Process();

  explicit StoreWatcher(Options options);
  // Stops. Every watch it made and every task it was given must be gone or done by then; never
  // called on one of its own threads.
  ~StoreWatcher();
  StoreWatcher(const StoreWatcher&) = delete;
  StoreWatcher& operator=(const StoreWatcher&) = delete;

  // The watch of the store file at `location` (a path or a "file:" URI), shared with the other
  // subscriptions of the same file; made when there is none, with its connections opened for
  // writing as StoreDatabase::Open does (its errors), and ERROR_STORE_REPLACED when the file is
  // gone meanwhile. A store whose files cannot be watched is traced once and looked at with the
  // fallback's pace.
  std::shared_ptr<StoreWatch> Watch(const std::string& location) EXCLUDES(mutex_);

  // Runs `task` on a delivery thread; dropped once the watcher stops.
  void Post(std::function<void()> task) EXCLUDES(mutex_);
  // Removes registration `id` from `watch`'s store on the writing thread, with the removals
  // asked for meanwhile in one transaction, then calls `done` there (also when it failed: a
  // registration left behind goes stale).
  void PostRemoval(std::shared_ptr<StoreWatch> watch, int64_t id, std::function<void()> done)
      EXCLUDES(mutex_);

  int64_t GoneAfterMs() const { return options_.goneAfterMs; }
  // How often a moving position is written, and a resting one.
  std::chrono::milliseconds RefreshInterval() const;
  std::chrono::milliseconds AliveInterval() const;

  // Stops the threads and joins them (not the calling one); queued and later tasks are dropped.
  // Calls do not overlap.
  void Stop() EXCLUDES(mutex_);

 private:
  friend class StoreWatch;
  using Clock = std::chrono::steady_clock;

  // The watching thread's view of one store; an entry of entries_, so guarded by mutex_.
  struct Entry {
    StoreWatch* owner = nullptr;
    std::weak_ptr<StoreWatch> watch;
    std::string file;  // the database file's path
    int dbWatch = -1;  // inotify watch descriptors, -1 without
    int logWatch = -1;
    Clock::time_point nextLook;   // the fallback's
    Clock::time_point lastEvent;  // the last wake-up from inotify
    int settle = -1;              // the next look after lastEvent (index into kSettle), -1 none
    bool lookDue = false;
    bool identityDue = false;
    bool looking = false;  // a look is queued or running
    bool lookAgain = false;
    bool againIdentity = false;
    bool ended = false;  // failed: no more looks
  };
  struct Removal {
    std::shared_ptr<StoreWatch> watch;
    int64_t id;
    std::function<void()> done;
  };

  void StartLocked() REQUIRES(mutex_);
  // Wakes the watching thread, which then looks at its stores' times anew.
  void WakeWatching();
  // Sets the inotify watches of `entry` (the log's when missing) and says whether both are set.
  bool WatchFilesLocked(Entry& entry, const StoreWatch::FileId& id, int& error) REQUIRES(mutex_);
  void Forget(StoreWatch& watch) EXCLUDES(mutex_);
  void Ended(StoreWatch& watch) EXCLUDES(mutex_);
  void Watching() EXCLUDES(mutex_);
  void ReadEvents(Clock::time_point now) EXCLUDES(mutex_);
  // Queues a look at the entry's store, or another one after the look that runs.
  void QueueLookLocked(Entry& entry, bool identity) REQUIRES(mutex_);
  void Delivering() EXCLUDES(mutex_);
  void Writing() EXCLUDES(mutex_);

  const Options options_;

  Common::PlainMutex mutex_;
  std::map<StoreWatch::FileId, Entry> entries_ GUARDED_BY(mutex_);
  // Inotify watch descriptor to its store.
  std::map<int, StoreWatch::FileId> byWatch_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The two descriptors are made by StartLocked, under the lock and before the threads that use
  // them start, and fixed from then on: read without the lock.
  int inotify_ = -1;  // -1: none could be made (every store is then looked at slowly)
  int wakeup_ = -1;   // an eventfd that wakes the watching thread
  int inotifyError_ GUARDED_BY(mutex_) = 0;
  // For the delivery threads.
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  Common::CondVar taskQueued_;
  // For the writing thread.
  std::deque<Removal> removals_ GUARDED_BY(mutex_);
  Common::CondVar removalQueued_;

  std::thread watching_;
  std::vector<std::thread> delivering_;
  std::thread writing_;
};

}  // namespace Storrow
