// Asynchronous DML requests: one IPC call followed to its end and reported once to a handler,
// the jobs that run such calls, and the safe hand-over of a result to a handler.
//
//   class OpenView : public Dml::SmartRequestRunner {
//    public:
//     using SmartRequestRunner::SmartRequestRunner;
//     uint64_t viewId = 0;
//
//    private:
//     std::unique_ptr<Binding::Request> CreateRequest() override {
//       return std::make_unique<OpenViewRequest>(&viewId);  // the reply lands in viewId
//     }
//     void OnReply() override {
//       if (viewId == 0) throw MissingViewId();  // the caller's handler receives this failure
//     }
//   };
//
//   auto job = std::make_shared<OpenView>(point, handler);
//   job->Start();  // handler.Completed comes once, maybe before Start returns
//   ...
//   job->Cancel();  // blocks until the call has ended; handler gets the canceled error
#pragma once

#include <atomic>
#include <memory>

#include "core/common/error.h"
#include "core/common/event.h"
#include "core/common/mutex.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/ipc/request.h"
#include "platform/parvel/ipc_client_api.h"

namespace Dml {

// Calls handler->Completed(result); a null handler gets nothing. Whatever the handler throws is
// traced through ReportCallbackError and goes no further. Any thread.
void SafeComplete(Async::ActionHandler* handler, const Common::Error& result) noexcept;

// Exchanges the stored handler with null and returns what was stored; of several callers at most
// one gets a handler. Any thread.
Async::ActionHandler* TakeHandler(std::atomic<Async::ActionHandler*>* stored) noexcept;

// One request executed on an access point at construction and followed, once run, through the
// library's pending call. Its handler (borrowed; it must outlive the completion) receives
// exactly one Completed: the call's result, or the canceled error when Cancel wins.
//
// Construction and Run belong to the starting thread; the library calls the JobHandler
// operations from its own thread; Cancel may come from any thread but the library's. Cancel and
// the destructor block until the call has finished.
//
// Hold it by a shared pointer: the request then keeps itself alive while it delivers, so that
// WaitFinished can tell when the handler has returned.
class AsyncRequest : public Async::BaseJob,
                     public JobManagement::JobHandler,
                     public std::enable_shared_from_this<AsyncRequest> {
 public:
  // Executes `request` (taken over) on `point`. A failed execution is kept for Run to deliver;
  // only allocation and the access point throw.
  AsyncRequest(const std::shared_ptr<Binding::AccessPoint>& point,
               std::unique_ptr<Binding::Request> request, Async::ActionHandler& handler);
  // Waits until the call has finished, then gives the pending call back.
  ~AsyncRequest() override;

  // Blocks until the call has finished and the handler's Completed has returned; on the thread
  // that is inside that Completed it waits only for the call. Any thread.
  void WaitFinished();
  // Drops the pending call (and with it the request it holds). Only once the call has finished
  // (after WaitFinished) and only by the last owner besides the delivery.
  void ReleaseCall();

  // Starts following the call. A failed execution or attachment is delivered before Run
  // returns, on the calling thread. Once.
  void Run();
  // Cancels the call and waits until it has finished; the handler then receives the canceled
  // error, unless the completion took it first (then nothing more happens).
  void Cancel() override;

  void OnSuccess() override;
  void OnFailure(const Common::Error& error) override;
  // Delivers the result. The handler may release the last reference to this request from its
  // Completed: nothing of the request is touched after the delivery.
  void OnFinished() override;
  void OnCancel() override { Cancel(); }

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
  std::unique_ptr<Binding::PendingCall> job_;   // null when the execution failed
  std::atomic<Async::ActionHandler*> handler_;  // taken once, by completion or cancellation
  Common::Event done_;                          // manual-reset; reset while the attached call runs
  Common::Event delivered_;  // manual-reset; reset from Run until OnFinished's delivery returned
  std::atomic<uint64_t> deliveringThread_{0};  // the thread inside OnFinished's delivery
  // Written before Run or by OnSuccess/OnFailure, read by OnFinished: the library orders them.
  Common::Error result_;
};

// The job that owns one AsyncRequest: starting and cancelling it start and cancel the request.
// Started by its creator before the job is handed to anybody.
class RequestRunner : public Async::BaseJob {
 public:
  RequestRunner() = default;
  ~RequestRunner() override;

  // Runs the held request. Starting thread.
  virtual void Start();
  // Cancels the held request and blocks until its call has ended; nothing when none is held.
  // Any thread but the library's.
  void Cancel() override;

 protected:
  // The held request, or null.
  std::shared_ptr<AsyncRequest> GetRequest();
  // Holds `request`; the one held before is released outside the lock.
  void SetRequest(std::shared_ptr<AsyncRequest> request);
  // Lets go of the held request once its call has finished and its handler has returned (see
  // AsyncRequest::WaitFinished). A command whose request writes into the command's own fields
  // calls it first in its destructor, so the fields outlive the call.
  void ReleaseRequest();

 private:
  Common::Mutex mutex_;
  std::shared_ptr<AsyncRequest> request_ GUARDED_BY(mutex_);
};

// The base of the DML commands: Start asks the command for its request, runs it with the
// runner as handler, lets the command read its reply fields on success, and completes the
// outer handler (borrowed; it must outlive the completion) exactly once.
class SmartRequestRunner : public RequestRunner, public Async::ActionHandler {
 public:
  SmartRequestRunner(const std::shared_ptr<Binding::AccessPoint>& point,
                     Async::ActionHandler& outer);
  ~SmartRequestRunner() override;

  // Creates and runs the command's request. An exception from CreateRequest leaves Start, and
  // then the outer handler is not completed.
  void Start() override;
  // The request's result. On success the command's OnReply runs first; if it fails, its failure
  // (never success) goes to the outer handler.
  void Completed(const Common::Error& result) override;

 protected:
  // Reads the command's reply fields after a successful call; throws when they lack what the
  // call must return. Runs on the thread that completes the call.
  virtual void OnReply() {}
  // The request of the command; its results are written into the command's own fields.
  virtual std::unique_ptr<Binding::Request> CreateRequest() = 0;
  // The bound of the command's call in milliseconds (Binding::Request::SetDeadline); 0: the IPC
  // library's default.
  virtual uint32_t GetDeadline() { return 0; }

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
  Async::ActionHandler& outer_;
};

}  // namespace Dml
