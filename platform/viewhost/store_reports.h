// Static reports of the service, run on the calling thread over a small fixed set of read
// connections that are kept for the next call and closed once idle.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/storrow/store_database.h"
#include "xidl/view_spec.h"

namespace Storrow {
class ReportJob;
}

namespace Viewhost {

class StoreReports;

// Stops one report: before its next row once it runs, at once while it waits for a connection,
// and before it starts when canceled earlier. Cancel may be called from any thread, also before
// and after the report; one report per object.
class ReportCancel {
 public:
  void Cancel() EXCLUDES(mutex_);
  bool Canceled() const { return canceled_.load(); }

 private:
  friend class StoreReports;
  std::atomic<bool> canceled_{false};
  Common::PlainMutex mutex_;
  Storrow::ReportJob* job_ GUARDED_BY(mutex_) = nullptr;  // the report that runs
  // The reports whose connection it waits for.
  StoreReports* waiting_ GUARDED_BY(mutex_) = nullptr;
};

// A report handed to the post office's worker cost two thread hand-offs per call and waited
// behind every other call's report; here each call reads on its own thread, over a connection of
// the set for the time of the report. Each report is one read of the store as it is then, so
// changes written by other processes meanwhile are seen by the next one.
//
// SQLite keeps the descriptor of a closed connection open for reuse while any other connection
// of the process holds the store, so the set bounds the store's descriptors as well as the
// connections. Borrows the factory, which outlives it. Any thread.
class StoreReports {
 public:
  // At most `most` connections to the store at `location` at once; one that has been idle for
  // `idle` is closed.
  StoreReports(std::string location, const Por::Construction::UnitFactory& factory, size_t most,
               std::chrono::milliseconds idle = std::chrono::seconds(2));
  // Closes the idle connections; no report may still run.
  ~StoreReports();
  StoreReports(const StoreReports&) = delete;
  StoreReports& operator=(const StoreReports&) = delete;

  // Delivers every object of `query` to `reader` and returns the report's result: success, the
  // store's error, or the canceled error once `cancel` was canceled (waiting for a connection
  // included).
  Common::Error Run(const Dml::ViewSpec& query, const std::shared_ptr<Dml::ReportReader>& reader,
                    ReportCancel& cancel);

  // The connections open now, in use or idle (for tests).
  size_t Open() EXCLUDES(mutex_);

 private:
  friend class ReportCancel;
  struct Idle {
    std::unique_ptr<Storrow::StoreDatabase> db;
    std::chrono::steady_clock::time_point since;
  };

  // A connection of the set, waiting while all are in use; null once `cancel` is canceled.
  std::unique_ptr<Storrow::StoreDatabase> Take(ReportCancel& cancel) EXCLUDES(mutex_);
  void Give(std::unique_ptr<Storrow::StoreDatabase> db) EXCLUDES(mutex_);
  // Wakes the reports that wait for a connection, so that a canceled one sees it.
  void WakeWaiting() EXCLUDES(mutex_);
  // Closes the connections idle for longer than idle_, until the object goes.
  void CloseIdle() EXCLUDES(mutex_);

  const std::string location_;
  const Por::Construction::UnitFactory& factory_;
  const size_t most_;
  const std::chrono::milliseconds idleLimit_;
  Common::PlainMutex mutex_;
  Common::CondVar freed_;               // a connection came back, or a waiting report was canceled
  Common::CondVar idled_;               // the idle connections changed, or the object goes
  size_t open_ GUARDED_BY(mutex_) = 0;  // in use or idle
  std::vector<Idle> idle_ GUARDED_BY(mutex_);  // the most recently used last
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread closer_;
};

}  // namespace Viewhost
