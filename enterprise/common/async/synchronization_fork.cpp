// Handing work to the service when the thread is about to wait or a tick comes.
#include "enterprise/common/async/synchronization_fork.h"

#include <exception>

#include "core/common/trace.h"
#include "enterprise/common/async/action_adaptor.h"
#include "enterprise/common/async/error.h"

namespace Async {

bool NotifyCallback(ScopedSynchronizationCallback& callback, Job* job) {
  callback.CountNotification();
  if (callback.GetSuppressionCount() > 0) return true;
  return callback.OnWait(job);
}

bool SynchronizationFork::OnWait(Job*) {
  waits_.fetch_add(1);
  if (!ShouldFork()) return false;
  forks_.fetch_add(1);
  std::unique_ptr<Work> work = MakeWork();
  if (!work) return false;
  if (ForkJob::Start(*this, work)) return false;
  const Common::Error result = work->Execute();
  if (!IsSuccess(result)) Common::Trace(Common::TraceDebug, result);
  return false;
}

void SynchronizationFork::OnTick() { NotifyCallback(*this, nullptr); }

bool SynchronizationFork::ForkJob::Start(SynchronizationFork&, std::unique_ptr<Work>& work) {
  Service* service = GetService();
  if (!service) return false;
  std::shared_ptr<ForkJob> job(new ForkJob);
  job->work_ = std::move(work);
  job->self_ = job;
  ForkJob* raw = job.get();
  bool refused = false;
  auto execute = [service, raw, &work, &refused](ActionHandler& handler) {
    try {
      return service->Execute(*raw->work_, handler);
    } catch (const std::exception&) {
      // The service took nothing (no memory, no thread): the caller runs the work itself
      // rather than lose it.
      work = std::move(raw->work_);
      refused = true;
      throw Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
    }
  };
  ActionRefAdaptor<decltype(execute)> action(execute);
  // The job may be gone when Perform returns: its completion lets go of it.
  job.reset();
  raw->control_.Perform(action, raw, nullptr);
  return !refused;
}

void SynchronizationFork::ForkJob::Completed(const Common::Error& result) {
  std::shared_ptr<ForkJob> self = std::move(self_);
  if (!IsSuccess(result)) Common::Trace(Common::TraceDebug, result);
}

}  // namespace Async
