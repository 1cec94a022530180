// The read actions: a post office call whose job keeps the reader alive.
#include "enterprise/common/dml/read_actions.h"

#include <new>

#include "enterprise/common/async/job.h"
#include "enterprise/common/dml/life_cycle_completion.h"

namespace Dml::Actions {
namespace Detail {
namespace {

// Bounds the retries, so that lasting memory shortage ends in a canceled job and not in an endless
// loop.
constexpr int kTieAttempts = 8;

}  // namespace

ReadAction::ReadAction(const Core::EntryPoint& entry, const ViewSpec& query, ReportReader& reader,
                       PostOffice& postOffice)
    : entry_(entry),
      query_(query),
      postOffice_(&postOffice),
      reader_(std::make_shared<ReportReaderDelegate>(reader)) {}

// The result points at the same job but has its own count, whose deleter holds copies of the job
// and the companion. When the last holder lets go, the reader's share is dropped first, then the
// job's.
std::shared_ptr<Async::Job> ReadAction::TieReaderToJob(std::shared_ptr<Async::Job> job) const {
  using Companion = std::shared_ptr<ReportReader>;
  const auto companion = std::make_shared<Companion>(reader_);
  for (int attempt = 0; attempt < kTieAttempts; ++attempt) {
    try {
      // May be null when the work is already done; the result then still compares equal to null.
      Async::Job* const object = job.get();
      // Both are copied, not moved: if the control block cannot be allocated, the deleter runs at
      // once and drops its copies, and the originals serve the next attempt.
      return std::shared_ptr<Async::Job>(
          object, Async::Detail::LifeCycleCompletion<Async::Job, Companion>(job, companion));
    } catch (const std::bad_alloc&) {
      // The deleter has already dropped its copies; the job is still ours. Try again.
    }
  }
  // Without the tie nothing makes the job keep the reader alive, so the work is told to stop.
  if (job) job->Cancel();
  return job;
}

}  // namespace Detail

Report::Report(const Core::EntryPoint& entry, const ViewSpec& query, ReportReader& reader,
               PostOffice& postOffice)
    : ReadAction(entry, query, reader, postOffice) {}

std::shared_ptr<Async::Job> Report::Execute(Async::ActionHandler& handler) {
  const Core::EntryPoint entry = entry_;
  return TieReaderToJob(postOffice_->Report(entry, query_, reader_, handler));
}

// Keeps the address of the caller's pointer, which must stay valid until the handler has
// completed.
Subscribe::Subscribe(const Core::EntryPoint& entry, const ViewSpec& query, ReportReader& reader,
                     std::unique_ptr<Subscription>& subscription, PostOffice& postOffice)
    : ReadAction(entry, query, reader, postOffice), subscription_(&subscription) {}

std::shared_ptr<Async::Job> Subscribe::Execute(Async::ActionHandler& handler) {
  const Core::EntryPoint entry = entry_;
  return TieReaderToJob(postOffice_->Subscribe(entry, query_, reader_, *subscription_, handler));
}

}  // namespace Dml::Actions
