// libparvel.so: the IPC client library's entry points and the objects it hands out.
//
// Usage (errors preset to success, out-pointers to null, objects given back by deleting them):
//
//   Common::Error error;
//   IPCClient_Init(0, &error);
//   Binding::ServiceBrowser* browser = nullptr;
//   IPCClient_GetLocalBrowser(&browser, &error);
//   Binding::AccessPoint* point = nullptr;
//   uint8_t zeros[16] = {};
//   error = browser->Connect(271, 0, &point, zeros);
//   delete browser;
//   Binding::PendingCall* call = nullptr;
//   error = point->Execute(request, &call);   // takes the request over on success
//   error = call->Wait(0);                    // or call->Attach(&handler)
//   delete call;
//   delete point;
//   IPCClient_Deinit(&error);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Binding {
// A request of the system (one call of one method); this library reaches it only through the
// request encoding that the system registers (platform/parvel/request_codec.h).
class Request;
}  // namespace Binding

namespace JobManagement {

// Receives the end of an attached call. The library calls OnSuccess or OnFailure, then
// OnFinished, exactly once each per attached call, on a worker thread of its own (never inside
// Execute). Only when no worker thread can be had does it call them on the thread that ended the
// call (Attach, Cancel, the connection's reader or its timer) rather than never. The four
// notifications are kept for callers that override them; this library sends none of them.
class JobHandler : private Common::NonCopyable {
 public:
  virtual ~JobHandler() = default;
  virtual void OnSuccess() = 0;
  virtual void OnFailure(const Common::Error& error) = 0;
  virtual void OnStarted() {}
  virtual void OnProgress() {}
  // The handler may release the pending call (and what owns it) from here.
  virtual void OnFinished() = 0;
  virtual void OnSuspended() {}
  virtual void OnResumed() {}
  // The library's own cancel of the call; this library never sends it.
  virtual void OnCancel() {}
};

}  // namespace JobManagement

namespace Binding {

// How to reach a remote host. The library reads host ("name[:port]", port 27100 when none is
// given), user and password; the later fields are kept for callers and not read.
struct ConnectionParameters {
  std::string host;
  std::u16string user;
  std::u16string password;
  std::string reserved1;
  uint32_t reserved2 = 0;
  std::map<uint64_t, std::shared_ptr<void>> reserved3;
  uint64_t reserved4 = 0;
  uint8_t reserved5 = 0;
  uint32_t reserved6 = 0;
  uint8_t reserved7[16] = {};
};

// One call in flight. Owned by the caller of Execute; deleting it gives the library's share back
// (a call still running goes on and its result is dropped). Wait, Attach and Cancel may come from
// any thread.
//
// Every call has a deadline, counted from Execute: the one its request names, else 90 s. A call
// that has not ended by then is given up together with its connection: it, every other call on
// the connection and every later one fail with kErrorConnectionLost, saying that the service did
// not respond in time. (A service that lets a call pass a bound set above its own limits is taken
// for gone, as one that closed the connection.)
class PendingCall : private Common::NonCopyable {
 public:
  virtual ~PendingCall() = default;
  // Blocks until the call has ended and, on success, its reply has been read into the request;
  // returns the call's final error. With `timeoutMs` other than 0 the call is given up after at
  // most that many milliseconds, when that comes before its deadline.
  virtual Common::Error Wait(uint32_t timeoutMs) = 0;
  // Reports the end of the call to `handler` (borrowed; it must live until its OnFinished). Once
  // per call.
  virtual Common::Error Attach(JobManagement::JobHandler* handler) = 0;
  // Ends the call at once with the canceled failure; its reply, should it still come, is dropped
  // unread. The failure and OnFinished reach an attached handler promptly.
  virtual Common::Error Cancel() = 0;
};

// A connection to one service. Shared by its callers; any thread.
class AccessPoint : private Common::NonCopyable {
 public:
  virtual ~AccessPoint() = default;
  // Sends the request's call. On success it has taken the request over (the unique pointer is
  // empty) and `*call` is the new pending call. On failure the request is either left with the
  // caller or already destroyed (the pointer then is empty); `*call` stays null.
  virtual Common::Error Execute(std::unique_ptr<Request>& request, PendingCall** call) = 0;
  // Tells connections apart; never blocks.
  virtual uint32_t GetConnectionId() = 0;
  // Asks the service for the version of one of its components and the second number it reports
  // beside it (the service's own; 0 when it has none). Either out-pointer may be null. Blocks
  // until the service answers, at most 30 seconds.
  virtual Common::Error GetComponentVersion(uint32_t component, uint32_t* version,
                                            uint32_t* second) = 0;
};

// Finds the services of one host and connects to them.
class ServiceBrowser : private Common::NonCopyable {
 public:
  virtual ~ServiceBrowser() = default;
  // Connects to the service that answers as `service` (a component id of the tool's services).
  // `reserved` is 0 and `reserved16` 16 bytes of zeros.
  virtual Common::Error Connect(uint32_t service, uint64_t reserved, AccessPoint** point,
                                const uint8_t* reserved16) = 0;
};

// Makes the browsers of remote hosts.
class Binder : private Common::NonCopyable {
 public:
  virtual ~Binder() = default;
  // Reaches the host over TLS, verifies its certificate and logs in with the record's user and
  // password; gives the host's browser.
  virtual Common::Error Bind(const ConnectionParameters& parameters, ServiceBrowser** browser) = 0;
};

}  // namespace Binding

extern "C" {

// Starts the library for the calling process; `reserved` is 0. Calls are counted: each Init needs
// its own Deinit. `error` (borrowed) is preset to success by the caller and receives a failure.
// Main thread, before any other call of the library.
void IPCClient_Init(uint64_t reserved, Common::Error* error);

// Ends one Init. Without an Init still open it stores the library's "not initialized" error in
// `error` and changes nothing. Main thread, after every other call of the library has ended.
void IPCClient_Deinit(Common::Error* error);

// A new binder for remote hosts (the caller deletes it).
void IPCClient_CreateBinder(Binding::Binder** binder);

// The browser of this machine's services over local sockets (the caller deletes it).
void IPCClient_GetLocalBrowser(Binding::ServiceBrowser** browser, Common::Error* error);

}  // extern "C"
