// The pool threads and the job of one queued work.
#include "platform/kestrine/work_pool.h"

#include <atomic>
#include <exception>
#include <utility>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "platform/kestrine/canceled_error.h"

namespace Kestrine {
namespace {

constexpr char kSource[] = "platform/kestrine/work_pool";

std::atomic<uint64_t> gLastWorkJobId{0};

// A work must not take its pool thread down: whatever it throws becomes its result.
Common::Error RunWork(Async::Work& work) {
  try {
    return work.Execute();
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::exception& exception) {
    return Common::MakeTraceLevelError(
        Async::ERROR_OPERATION_STD_EXCEPTION,
        Common::FormatTwoArguments(Common::LookupMessage(Common::Msg::AsyncOperationStdException),
                                   Common::LookupMessage(Common::Msg::AsyncOperationRunWork),
                                   Common::Utf8ToUtf16(exception.what())),
        Common::MakeLineTag(kSource, "RunWork", __LINE__), 1);
  } catch (...) {
    return Common::MakeTraceLevelError(
        Async::ERROR_OPERATION_UNKNOWN_EXCEPTION,
        Common::FormatOneArgument(
            Common::LookupMessage(Common::Msg::AsyncOperationUnknownException),
            Common::LookupMessage(Common::Msg::AsyncOperationRunWork)),
        Common::MakeLineTag(kSource, "RunWork", __LINE__), 1);
  }
}

}  // namespace

// One queued work. Whoever moves it out of kQueued reports it; nothing touches the work or the
// handler after that report.
class WorkJob : public Async::Job {
 public:
  WorkJob(Async::Work& work, Async::ActionHandler& handler)
      : id_(gLastWorkJobId.fetch_add(1) + 1), work_(work), handler_(handler) {}

  uint64_t GetId() const override { return id_; }

  Async::EntityDescription Describe() const override {
    return Async::EntityDescription(Common::MakeLineTag(kSource, "Describe", __LINE__),
                                    Common::LookupMessage(Common::Msg::AsyncUnidentifiedJob));
  }

  // Before a thread took the work up: the work is discarded and the handler told at once.
  // While it runs: it runs to its end.
  void Cancel() override {
    int queued = kQueued;
    if (!state_.compare_exchange_strong(queued, kDone)) return;
    work_.Discard();
    handler_.Completed(MakeCanceledError(Common::MakeLineTag(kSource, "Cancel", __LINE__)));
  }

  // On a pool thread.
  void Run() {
    int queued = kQueued;
    if (!state_.compare_exchange_strong(queued, kRunning)) return;
    const Common::Error result = RunWork(work_);
    state_.store(kDone);
    handler_.Completed(result);
  }

 private:
  enum : int { kQueued, kRunning, kDone };

  const uint64_t id_;
  Async::Work& work_;
  Async::ActionHandler& handler_;
  std::atomic<int> state_{kQueued};
};

WorkPool::WorkPool(size_t maxThreads) : maxThreads_(maxThreads ? maxThreads : 1) {}

WorkPool::~WorkPool() {
  std::vector<std::thread> threads;
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.NotifyAll();
  for (std::thread& thread : threads) thread.join();
}

std::shared_ptr<Async::Job> WorkPool::Execute(Async::Work& work, Async::ActionHandler& handler) {
  auto job = std::make_shared<WorkJob>(work, handler);
  {
    Common::PlainLock lock(mutex_);
    queue_.push_back(job);
    if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back(&WorkPool::Serve, this);
      } catch (...) {
        // A thread that cannot start fails the whole call: the work must not run later for a
        // caller that was told it failed.
        queue_.pop_back();
        throw;
      }
    }
  }
  wake_.NotifyOne();
  return job;
}

void WorkPool::Serve() {
  Common::PlainLock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.Wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::shared_ptr<WorkJob> job = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    job->Run();
    job.reset();
    lock.Lock();
  }
}

}  // namespace Kestrine
