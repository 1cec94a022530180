// The seam between the transport and the system's requests: the transport moves opaque bytes,
// the system registers how its requests become those bytes and how reply bytes are read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "platform/parvel/ipc_client_api.h"

namespace Parvel {

// One call as the transport sees it. Owned by its pending call; used by one thread at a time.
class CallBody {
 public:
  virtual ~CallBody() = default;
  virtual uint32_t GetComponentId() const = 0;
  virtual uint32_t GetMethodNumber() const = 0;
  // How long the call may take, in milliseconds from Execute, before it and its connection are
  // given up (see PendingCall); 0: the library's default (90 s).
  virtual uint32_t GetDeadlineMs() const { return 0; }
  // The bytes of the call (the body of a call frame). Called once, by Execute's thread.
  virtual Common::Error Encode(std::string& bytes) = 0;
  // Reads the service's reply bytes into the call's results; only for a call that succeeded.
  // Called once, on the waiting thread or on a worker thread.
  virtual Common::Error Decode(const uint8_t* data, size_t size) = 0;
};

// How the system turns its requests into call bodies. Registered once, while the process starts
// (the system's IPC library does it when it is loaded); any thread may use it afterwards.
class RequestCodec {
 public:
  virtual ~RequestCodec() = default;
  // A call body over `request`; on success it has taken the request over (emptied the pointer).
  // On failure the request stays with the caller.
  virtual Common::Error Wrap(std::unique_ptr<Binding::Request>& request,
                             std::unique_ptr<CallBody>& body) = 0;
};

// Makes `codec` (borrowed, alive until the process ends) the one used by AccessPoint::Execute;
// null removes it.
void SetRequestCodec(RequestCodec* codec);

// Execute for a call body: what AccessPoint::Execute does once the request is wrapped. On
// success the body is taken over and `*call` is set. `point` must come from this library.
Common::Error ExecuteCall(Binding::AccessPoint& point, std::unique_ptr<CallBody>& body,
                          Binding::PendingCall** call);

// Sends a ping frame with `body` and waits (at most 30 seconds) for the service's pong; its body
// goes to `echo` when given. The transport's own round trip, without a request. Any thread.
Common::Error Ping(Binding::AccessPoint& point, const std::string& body, std::string* echo);

}  // namespace Parvel
