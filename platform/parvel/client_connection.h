// One client connection to a service: the access point, its pending calls and the reader thread.
//
//   std::unique_ptr<Parvel::Stream> stream = ...;       // connected and logged in
//   auto point = Parvel::ClientAccessPoint::Start(std::move(stream));
//   Binding::PendingCall* call = nullptr;
//   Common::Error error = Parvel::ExecuteCall(*point, body, &call);
//   error = call->Wait(0);
//
// Threads: the reader thread only reads frames, claims calls and hands completions to the worker
// pool; it never runs a handler or a request's code (unless no worker can be had). Each call is
// claimed exactly once (by its reply, by Cancel, by the pending call's release, by its deadline or
// by the loss of the connection); the claim decides its result and a reply that arrives later is
// dropped unread. A call past its deadline, or a frame that the peer does not take within its
// bound, ends the whole connection: the library's timer thread (or the waiting thread) shuts the
// stream down, which also ends the reader's read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/stream.h"

namespace Parvel {

struct CallState;
struct QueryWait;
class WorkerPool;

// A call whose body names no deadline of its own has this one, counted from Execute: above the
// longest that a service of this system lets a call of its own run.
inline constexpr uint32_t kDefaultCallDeadlineMs = 90000;

// What the access point and its pending calls share; lives as long as any of them.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // Attached calls hear of their end on `completions` (borrowed, outliving the connection;
  // null: the process's pool).
  ConnectionCore(std::unique_ptr<Stream> stream, uint32_t maxBody,
                 WorkerPool* completions = nullptr);
  ~ConnectionCore();

  Common::Error Execute(std::unique_ptr<CallBody>& body, Binding::PendingCall** call);
  Common::Error GetComponentVersion(uint32_t component, uint32_t* version, uint32_t* second);
  Common::Error Ping(const std::string& body, std::string* echo);
  // Sends a cancel frame for `callId`; best effort.
  void SendCancel(uint32_t callId);
  // Ends call `callId` (if `state` is still the one pending under it) and the connection with the
  // peer-silent error for `boundMs`. Any thread; never waits on the peer.
  void Expire(uint32_t callId, const std::shared_ptr<CallState>& state, uint32_t boundMs);
  // The reader thread's loop; returns when the connection is gone.
  void ReadLoop();
  // Ends the connection: goodbye, shutdown; the reader then fails every call. Any thread.
  void Close();

 private:
  // Fails every pending call and query with `error` and every later one.
  void FailAll(const Common::Error& error);
  // Sends a query frame and waits for its answer (bounded).
  Common::Error Query(FrameType type, const std::string& body,
                      const std::shared_ptr<QueryWait>& wait);
  uint32_t NextIdLocked() REQUIRES(mutex_);
  // Breaks the connection with the peer-silent error for `boundMs`. Any thread.
  void GiveUp(uint32_t boundMs);
  // Writes `frame`; a write still blocked after `boundMs` gives the connection up. False when
  // the frame did not go (the stream is then shut down).
  bool WriteWithin(const std::string& frame, uint32_t boundMs);

  const std::unique_ptr<Stream> stream_;
  const uint32_t maxBody_;
  WorkerPool& completions_;
  Common::PlainMutex mutex_;
  std::map<uint32_t, std::shared_ptr<CallState>> calls_ GUARDED_BY(mutex_);
  // Version queries and pings.
  std::map<uint32_t, std::shared_ptr<QueryWait>> queries_ GUARDED_BY(mutex_);
  uint32_t nextId_ GUARDED_BY(mutex_) = 1;
  // Set once: the error of every later call.
  Common::Error broken_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
};

// The access point over one connection. Deleting it closes the connection (pending calls fail
// with the lost connection) and joins the reader thread; it must not be deleted on that thread,
// which never runs caller code anyway.
class ClientAccessPoint : public Binding::AccessPoint {
 public:
  // Starts the reader thread over a stream whose login is done. Attached calls hear of their end
  // on `completions` (borrowed, outliving the access point; null: the process's pool).
  static std::unique_ptr<ClientAccessPoint> Start(std::unique_ptr<Stream> stream,
                                                  uint32_t maxBody = kDefaultMaxBody,
                                                  WorkerPool* completions = nullptr);
  ~ClientAccessPoint() override;

  Common::Error Execute(std::unique_ptr<Binding::Request>& request,
                        Binding::PendingCall** call) override;
  uint32_t GetConnectionId() override { return id_; }
  Common::Error GetComponentVersion(uint32_t component, uint32_t* version,
                                    uint32_t* second) override;

  ConnectionCore& Core() { return *core_; }

 private:
  explicit ClientAccessPoint(std::shared_ptr<ConnectionCore> core);

  const std::shared_ptr<ConnectionCore> core_;
  const uint32_t id_;
  std::thread reader_;
};

}  // namespace Parvel
