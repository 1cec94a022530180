// Asynchronous requests and the runners of the DML commands.
#include "enterprise/common/dml/client/async_request.h"

#include <exception>
#include <utility>

#include "core/common/assert.h"
#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/ipc/component_registry.h"

namespace Dml {
namespace {

constexpr char kSource[] = "enterprise/common/dml/client/async_request";

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

// The failure that stands for an exception of another kind than Common::Error, thrown while
// `operation` (a catalogue index) ran. Called inside a catch block.
Common::Error DescribeForeignException(unsigned operation, const char* function, uint32_t line) {
  const std::u16string name = Common::LookupMessage(operation);
  try {
    throw;
  } catch (const std::exception& exception) {
    return Common::MakeTraceLevelError(
        Async::ERROR_OPERATION_STD_EXCEPTION,
        Common::FormatTwoArguments(Common::LookupMessage(Common::Msg::AsyncOperationStdException),
                                   name, Common::Utf8ToUtf16(exception.what())),
        Tag(function, line), 1);
  } catch (...) {
    return Common::MakeTraceLevelError(
        Async::ERROR_OPERATION_UNKNOWN_EXCEPTION,
        Common::FormatOneArgument(
            Common::LookupMessage(Common::Msg::AsyncOperationUnknownException), name),
        Tag(function, line), 1);
  }
}

}  // namespace

void SafeComplete(Async::ActionHandler* handler, const Common::Error& result) noexcept {
  if (handler == nullptr) return;
  try {
    handler->Completed(Common::Error(result));
  } catch (const Common::Error& error) {
    ReportCallbackError(error);
  } catch (...) {
    // Any other exception would end the process here; it is traced like a handler's error.
    try {
      ReportCallbackError(
          DescribeForeignException(Common::Msg::DmlOperationComplete, "SafeComplete", __LINE__));
    } catch (...) {
      // Describing it failed (no memory): nothing is left to tell.
    }
  }
}

Async::ActionHandler* TakeHandler(std::atomic<Async::ActionHandler*>* stored) noexcept {
  return stored->exchange(nullptr, std::memory_order_acq_rel);
}

AsyncRequest::AsyncRequest(const std::shared_ptr<Binding::AccessPoint>& point,
                           std::unique_ptr<Binding::Request> request, Async::ActionHandler& handler)
    : point_(point), handler_(&handler), done_(true, true), delivered_(true, true) {
  if (!point_) {
    result_ = MakeMissingArgumentError(u"AccessPoint", Tag("AsyncRequest", __LINE__));
    return;
  }
  Binding::PendingCall* call = nullptr;
  const Common::Error executed = point_->Execute(request, &call);
  job_.reset(call);
  request.reset();  // left with us by a failed execution
  if (!Async::IsSuccess(executed)) {
    result_ = executed;
    job_.reset();  // a failed execution gives no call to follow
  } else if (!job_) {
    // A success without a pending call would leave nothing to wait on: the call fails.
    result_ = Common::Error(Binding::kErrorNoPendingCall,
                            Common::LookupMessage(Common::Msg::IpcNoPendingCall),
                            Tag("AsyncRequest", __LINE__));
  }
}

AsyncRequest::~AsyncRequest() { WaitFinished(); }

void AsyncRequest::WaitFinished() {
  done_.WaitForever();
  // Read after the done event: OnFinished stores the thread before it sets the event.
  if (deliveringThread_.load(std::memory_order_acquire) != Common::CurrentThreadId()) {
    delivered_.WaitForever();
  }
}

void AsyncRequest::ReleaseCall() { job_.reset(); }

void AsyncRequest::Run() {
  delivered_.Reset();
  if (!Async::IsSuccess(result_)) {
    OnFinished();
    return;
  }
  Common::Verify(job_ != nullptr, "Job.get()", kSource, __LINE__);
  done_.Reset();
  const Common::Error attached = job_->Attach(this);
  if (!Async::IsSuccess(attached)) {
    OnFailure(attached);
    OnFinished();
  }
}

void AsyncRequest::Cancel() {
  // Without a call only a failed execution is legitimate; that failure is the result.
  Common::Verify(job_ != nullptr || !Async::IsSuccess(result_), "Job.get()", kSource, __LINE__);
  Async::ActionHandler* const taken = TakeHandler(&handler_);
  if (taken != nullptr && job_) {
    job_->Cancel();  // its result does not matter: the call still ends through OnFinished
  }
  done_.WaitForever();
  SafeComplete(taken, Async::MakeCanceledError(Tag("Cancel", __LINE__)));
}

void AsyncRequest::OnSuccess() { result_ = Common::Error(); }

void AsyncRequest::OnFailure(const Common::Error& error) { result_ = error; }

void AsyncRequest::OnFinished() {
  // The handler may drop the last outside reference; this one keeps the request until the
  // delivery is over. Not held by a shared pointer, the request cannot tell when it is safe to
  // touch itself after the delivery, so it reports the delivery as done before it happens.
  const std::shared_ptr<AsyncRequest> self = weak_from_this().lock();
  const Common::Error result = result_;
  Async::ActionHandler* const taken = TakeHandler(&handler_);
  deliveringThread_.store(Common::CurrentThreadId(), std::memory_order_release);
  if (!self) delivered_.Set();
  done_.Set();
  SafeComplete(taken, result);
  if (self) {
    deliveringThread_.store(0, std::memory_order_release);
    delivered_.Set();
  }
}

RequestRunner::~RequestRunner() = default;

void RequestRunner::Start() {
  // The local reference keeps the request alive while it runs, even when its handler releases
  // this runner from inside Run.
  const std::shared_ptr<AsyncRequest> request = GetRequest();
  if (request) request->Run();
}

void RequestRunner::Cancel() {
  // As in Start: a handler that releases the runner from the cancel's delivery must not destroy
  // the request inside its own Cancel.
  const std::shared_ptr<AsyncRequest> request = GetRequest();
  if (request) request->Cancel();
}

std::shared_ptr<AsyncRequest> RequestRunner::GetRequest() {
  Common::MutexLock lock(mutex_);
  return request_;
}

void RequestRunner::SetRequest(std::shared_ptr<AsyncRequest> request) {
  {
    Common::MutexLock lock(mutex_);
    request_.swap(request);
  }
  // `request` now holds the previous one; its destructor may wait, so it runs unlocked.
}

void RequestRunner::ReleaseRequest() {
  std::shared_ptr<AsyncRequest> request;
  {
    Common::MutexLock lock(mutex_);
    request_.swap(request);
  }
  if (!request) return;
  request->WaitFinished();
  // The delivering thread may hold the request a moment longer; the call's request refers to
  // this runner's variables, so the call goes now, with the runner.
  request->ReleaseCall();
}

SmartRequestRunner::SmartRequestRunner(const std::shared_ptr<Binding::AccessPoint>& point,
                                       Async::ActionHandler& outer)
    : point_(point), outer_(outer) {}

SmartRequestRunner::~SmartRequestRunner() {
  // The request's delivery calls this runner: wait until it has returned.
  ReleaseRequest();
  point_.reset();
}

void SmartRequestRunner::Start() {
  std::unique_ptr<Binding::Request> made = CreateRequest();
  if (made) made->SetDeadline(GetDeadline());
  auto request = std::make_shared<AsyncRequest>(point_, std::move(made),
                                                static_cast<Async::ActionHandler&>(*this));
  SetRequest(request);
  request->Run();
}

void SmartRequestRunner::Completed(const Common::Error& result) {
  if (!Async::IsSuccess(result)) {
    SafeComplete(&outer_, result);
    return;
  }
  Common::Error outcome;
  try {
    OnReply();
  } catch (const Common::Error& error) {
    // The reply lacks what the call must return or cannot be read: the call failed.
    outcome = error;
  } catch (...) {
    outcome = DescribeForeignException(Common::Msg::DmlOperationReadReply, "Completed", __LINE__);
  }
  SafeComplete(&outer_, outcome);
}

}  // namespace Dml
