// Static reports on the calling thread, over a bounded set of kept connections.
#include "platform/viewhost/store_reports.h"

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/error.h"
#include "platform/storrow/report_job.h"
#include "platform/storrow/store_errors.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/store_reports";

// The report's result; it completes on this thread, before Run returns.
class ResultHandler : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override { result_ = result; }
  Common::Error result_;
};

}  // namespace

void ReportCancel::Cancel() {
  canceled_.store(true);
  Common::PlainLock lock(mutex_);
  if (job_) job_->Cancel();
  if (waiting_) waiting_->WakeWaiting();
}

StoreReports::StoreReports(std::string location, const Por::Construction::UnitFactory& factory,
                           size_t most, std::chrono::milliseconds idle)
    : location_(std::move(location)),
      factory_(factory),
      most_(most == 0 ? 1 : most),
      idleLimit_(idle),
      closer_([this] { CloseIdle(); }) {}

StoreReports::~StoreReports() {
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
  }
  idled_.NotifyAll();
  closer_.join();
}

size_t StoreReports::Open() {
  Common::PlainLock lock(mutex_);
  return open_;
}

void StoreReports::WakeWaiting() {
  // Taken so that a report about to wait has either seen the cancel or is waiting already.
  Common::PlainLock lock(mutex_);
  freed_.NotifyAll();
}

std::unique_ptr<Storrow::StoreDatabase> StoreReports::Take(ReportCancel& cancel) {
  {
    Common::PlainLock lock(cancel.mutex_);
    cancel.waiting_ = this;
  }
  struct Leave {
    ReportCancel& cancel;
    ~Leave() {
      Common::PlainLock lock(cancel.mutex_);
      cancel.waiting_ = nullptr;
    }
  } leave{cancel};
  {
    Common::PlainLock lock(mutex_);
    // The report's own deadline and its client's cancel end the wait (both cancel it).
    freed_.Wait(lock, [&]() REQUIRES(mutex_) {
      return cancel.Canceled() || !idle_.empty() || open_ < most_;
    });
    if (cancel.Canceled()) return nullptr;
    if (!idle_.empty()) {
      std::unique_ptr<Storrow::StoreDatabase> db = std::move(idle_.back().db);
      idle_.pop_back();
      return db;
    }
    ++open_;
  }
  try {
    return Storrow::StoreDatabase::Open(location_, Storrow::OpenMode::ReadOnly);
  } catch (...) {
    {
      Common::PlainLock lock(mutex_);
      --open_;
    }
    freed_.NotifyOne();
    throw;
  }
}

void StoreReports::Give(std::unique_ptr<Storrow::StoreDatabase> db) {
  {
    Common::PlainLock lock(mutex_);
    const bool wasEmpty = idle_.empty();
    idle_.push_back({std::move(db), std::chrono::steady_clock::now()});
    if (wasEmpty) idled_.NotifyAll();
  }
  freed_.NotifyOne();
}

void StoreReports::CloseIdle() {
  Common::PlainLock lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      idled_.Wait(lock);
      continue;
    }
    // The oldest is first: Take hands out the most recently used.
    const auto expiry = idle_.front().since + idleLimit_;
    if (std::chrono::steady_clock::now() < expiry) {
      idled_.WaitUntil(lock, expiry);
      continue;
    }
    std::vector<Idle> expired;
    const auto now = std::chrono::steady_clock::now();
    size_t n = 0;
    while (n < idle_.size() && idle_[n].since + idleLimit_ <= now) ++n;
    expired.assign(std::make_move_iterator(idle_.begin()),
                   std::make_move_iterator(idle_.begin() + static_cast<std::ptrdiff_t>(n)));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.Unlock();
    expired.clear();  // closes them, outside the lock
    lock.Lock();
    open_ -= n;
    freed_.NotifyAll();
  }
  // Connections in use are given back before the object goes; the idle ones close with it.
  std::vector<Idle> rest = std::move(idle_);
  open_ -= rest.size();
  lock.Unlock();
}

Common::Error StoreReports::Run(const Dml::ViewSpec& query,
                                const std::shared_ptr<Dml::ReportReader>& reader,
                                ReportCancel& cancel) {
  // The post office's answer to a query it cannot scan.
  if (!query.Pattern) {
    return Storrow::MakeStoreError(Storrow::ERROR_NO_PATTERN, Common::Msg::StorrowNoPattern, {},
                                   Common::MakeLineTag(kSource, "Run", __LINE__));
  }
  std::unique_ptr<Storrow::StoreDatabase> db;
  try {
    db = Take(cancel);
  } catch (const Common::Error& error) {
    return error;
  }
  if (!db) return Async::MakeCanceledError(Common::MakeLineTag(kSource, "Run", __LINE__));
  // The connection goes back to the set however the report ends.
  struct GiveBack {
    StoreReports& reports;
    std::unique_ptr<Storrow::StoreDatabase>& db;
    ~GiveBack() { reports.Give(std::move(db)); }
  } giveBack{*this, db};
  ResultHandler handler;
  Storrow::ReportJob job(*db, factory_, query, reader, handler);
  struct Attach {
    ReportCancel& cancel;
    Attach(ReportCancel& c, Storrow::ReportJob& job) : cancel(c) {
      Common::PlainLock lock(cancel.mutex_);
      cancel.job_ = &job;
      if (cancel.Canceled()) job.Cancel();
    }
    ~Attach() {
      Common::PlainLock lock(cancel.mutex_);
      cancel.job_ = nullptr;
    }
  } attach(cancel, job);
  job.Run();
  return handler.result_;
}

}  // namespace Viewhost
