// The store's post office and its worker thread.
#include "platform/storrow/store_post_office.h"

#include "core/common/catalogue.h"
#include "enterprise/common/async/complete_immediately.h"
#include "platform/storrow/store_errors.h"

namespace Storrow {
namespace {

// Runs reports and subscription openings one at a time on a single worker thread, so that jobs
// take turns on the one connection. Report and Subscribe turn away a query without a pattern and
// otherwise hand a job to Queue, which appends it for Work to take in order of arrival. The mutex
// guards the queue, the running job and the stop flag.
constexpr char kSource[] = "platform/storrow/store_post_office";

}  // namespace

StorePostOffice::StorePostOffice(std::unique_ptr<StoreDatabase> db,
                                 const Por::Construction::UnitFactory& factory)
    : db_(std::move(db)), factory_(factory), worker_([this] { Work(); }) {}

StorePostOffice::~StorePostOffice() {
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
    // Every queued report still completes its handler, as canceled.
    for (const std::shared_ptr<ReportJob>& job : queue_) job->Cancel();
    // Work moves a job from queue_ to running_ under one hold of the lock, so an unfinished job is
    // found in one of the two.
    if (running_) running_->Cancel();
  }
  wake_.NotifyOne();
  // The lock must be free by now: the worker takes it again after each Run, and a join under it
  // would wait forever.
  worker_.join();
}

std::shared_ptr<Async::Job> StorePostOffice::Subscribe(
    const Core::EntryPoint&, const Dml::ViewSpec& query,
    const std::shared_ptr<Dml::ReportReader>& reader,
    std::unique_ptr<Dml::Subscription>& subscription, Async::ActionHandler& handler) {
  if (!query.Pattern) {
    return Async::CompleteImmediately(
        handler, MakeStoreError(ERROR_NO_PATTERN, Common::Msg::StorrowNoPattern, {},
                                Common::MakeLineTag(kSource, "Subscribe", __LINE__)));
  }
  return Queue(
      std::make_shared<SubscribeJob>(*db_, factory_, query, reader, subscription, handler));
}

std::shared_ptr<Async::Job> StorePostOffice::Report(
    const Core::EntryPoint&, const Dml::ViewSpec& query,
    const std::shared_ptr<Dml::ReportReader>& reader, Async::ActionHandler& handler) {
  if (!query.Pattern) {
    return Async::CompleteImmediately(
        handler, MakeStoreError(ERROR_NO_PATTERN, Common::Msg::StorrowNoPattern, {},
                                Common::MakeLineTag(kSource, "Report", __LINE__)));
  }
  return Queue(std::make_shared<ReportJob>(*db_, factory_, query, reader, handler));
}

std::shared_ptr<Async::Job> StorePostOffice::Queue(std::shared_ptr<ReportJob> job) {
  {
    Common::PlainLock lock(mutex_);
    queue_.push_back(job);
  }
  wake_.NotifyOne();
  return job;
}

void StorePostOffice::Work() {
  Common::PlainLock lock(mutex_);
  for (;;) {
    wake_.Wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and every report has completed
    running_ = std::move(queue_.front());
    queue_.pop_front();
    // Run needs a pointer of its own, since running_ may only be read under the lock.
    std::shared_ptr<ReportJob> job = running_;
    lock.Unlock();
    job->Run();  // calls the reader and the handler, so without the lock
    lock.Lock();
    running_.reset();
  }
}

}  // namespace Storrow
