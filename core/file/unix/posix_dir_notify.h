// The directory change watcher: one process-wide thread that polls the modification time of the
// watched POSIX directories and reports a change to a directory's callback once, until the
// directory asks for the next report.
//
//   class Reports : public notification_callback {
//     void Notify(i_dir* dir) override { ...; dir->ResumeNotification(); }
//     void Destroy() override { delete this; }
//   };
//   dir->EnableNotification(new Reports);  // the layer counts its references
//   ...
//   dir->EnableNotification(nullptr);      // or delete dir
//
// The thread starts with the first watch and is stopped and joined at exit. Watched directories
// are looked at in turn, one every max(100, 1000 / queued) milliseconds; the first look only
// remembers the time. `Notify` gets a directory object of its own for the watched path, which
// carries the watch: its ResumeNotification queues the watch again. The watcher's mutex is never
// held while a callback runs.
#pragma once

#include <cstdint>

#include "core/common/plain_mutex.h"

class notification_callback;
class posix_dir;

namespace file_detail {

// One watched directory, owned by the watcher; see posix_dir_notify.cpp.
struct notification_watch;

// The entry points of posix_dir; any thread.
class Notifier {
 public:
  // The watcher's mutex: guards the watcher, every watch and every directory's watch slot; never
  // held while a callback runs. Static and constant-initialized, so that the thread and late
  // directory destructors may use it during exit.
  static Common::PlainMutex mutex;

  static void Enable(posix_dir& dir, notification_callback* callback) EXCLUDES(mutex);
  static void Resume(posix_dir& dir) EXCLUDES(mutex);
  // Ends the watch of a directory being destroyed.
  static void End(posix_dir& dir) EXCLUDES(mutex);
  // The watch slot of a directory.
  static notification_watch*& WatchOf(posix_dir& dir) REQUIRES(mutex);
};

// Milliseconds between two looks while `queued` directories wait their turn.
uint32_t NotificationPeriodMs(uint32_t queued);

// How many looks the watcher thread has taken since the process started, so that a caller can
// wait for the first look of a new watch. Any thread.
uint64_t NotificationLookCount() EXCLUDES(Notifier::mutex);

}  // namespace file_detail
