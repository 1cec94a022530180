// One logged-in connection of the service. Its reader thread only reads: it admits calls under
// the connection's bounds and answers pings and version queries, while the calls run on the
// scheduler's threads. When the connection ends, every call of it is canceled at once.
//
// Threads: the reader owns the reading and the connection's end; scheduler threads run its calls
// and send the replies of its pending calls (RunNext); any thread may Shutdown it or complete a
// pending call. Sends come from the reader and from scheduler threads, each frame whole and
// within the send deadline, never under the connection's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/server/call_scheduler.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/stream.h"

namespace Parvel::Server {

// What the connections of one server share; outlives them.
struct ConnectionEnvironment {
  ServiceHandler& handler;
  CallScheduler& scheduler;
  const ServerOptions& options;
  // The connection's last act on its reader thread; it may be joined and released then.
  std::function<void()> onFinished;
};

class Connection : public CallLane, public std::enable_shared_from_this<Connection> {
 public:
  // Takes over `stream`, whose login is done, for the user `user` (empty on the local road).
  Connection(const ConnectionEnvironment& environment, uint32_t id, std::unique_ptr<Stream> stream,
             std::string user);
  ~Connection() override;

  // Starts the reader thread, which welcomes the client before it reads; false when no thread
  // can start (then Refuse tells the client).
  bool Start();
  // Tells a client whose connection could not start why, and ends the stream.
  void Refuse(const Common::Error& why);
  // Ends the connection soon: the reader sees its stream end. Any thread.
  void Shutdown() { stream_->Shutdown(); }
  // True once the reader has ended, after every call of the connection. Any thread.
  bool Finished() const { return finished_.load(); }
  // Waits for the reader thread; after Finished.
  void Join();

  void RunNext() override;

 private:
  struct Call {
    uint32_t id = 0;
    size_t size = 0;  // of the body, as counted against the connection's bound
    std::string body;
    // Asked for outside the connection's mutex: the handler's callbacks run then.
    std::stop_source cancel;
  };
  struct Reply {
    std::shared_ptr<Call> call;
    CallResult result;
  };
  class CallResponder;

  void Read();
  // Reads frames until the stream ends or a frame ends the connection.
  void ReadFrames();
  // Admits the call of `header` and reads its body, or reads past it and answers busy; false when
  // the stream failed or the call is malformed.
  bool TakeCall(const FrameHeader& header, const ReadExactly& read) EXCLUDES(mutex_);
  void Cancel(uint32_t callId) EXCLUDES(mutex_);
  // Runs `call` on the calling scheduler thread; it ends here, or stays pending.
  void Run(const std::shared_ptr<Call>& call) EXCLUDES(mutex_);
  // The responder of the pending `call`, which is counted as pending from here on.
  std::shared_ptr<Responder> Defer(const std::shared_ptr<Call>& call) EXCLUDES(mutex_);
  // The end of the pending `call` with `result`: its reply is queued for a scheduler thread,
  // or dropped when the call has been canceled, abandoned or completed before. Any thread.
  void Completed(const std::shared_ptr<Call>& call, CallResult result) EXCLUDES(mutex_);
  // Sends the oldest queued reply; false when there is none.
  bool SendQueuedReply() EXCLUDES(mutex_);
  // Sends the reply of `call` unless it has been canceled, then ends the call.
  void Answer(const std::shared_ptr<Call>& call, CallResult& result) EXCLUDES(mutex_);
  // The call has ended: it counts no more against the bounds.
  void Finished(const std::shared_ptr<Call>& call) REQUIRES(mutex_);
  // Cancels every call, waits until none runs, abandons the pending ones and tells the handler.
  void End() EXCLUDES(mutex_);
  void Send(const std::string& frame);
  Common::Error Busy(unsigned message, uint32_t line, std::initializer_list<std::string> what = {});

  const ConnectionEnvironment& environment_;
  const uint32_t id_;
  const std::unique_ptr<Stream> stream_;
  const std::string user_;
  std::thread reader_;
  std::atomic<bool> finished_{false};
  Common::PlainMutex mutex_;
  Common::CondVar drained_;  // notified when a call ends or a turn is given back
  std::map<uint32_t, std::shared_ptr<Call>> live_ GUARDED_BY(mutex_);     // admitted, not canceled,
                                                                          // not ended
  std::deque<std::shared_ptr<Call>> queued_ GUARDED_BY(mutex_);           // admitted, not started
  std::map<uint32_t, std::shared_ptr<Call>> pending_ GUARDED_BY(mutex_);  // left pending
  std::deque<Reply> replies_ GUARDED_BY(mutex_);  // of pending calls, to send
  // Admitted and not ended, canceled, pending and running ones among them, and the bytes of their
  // bodies.
  size_t unfinished_ GUARDED_BY(mutex_) = 0;
  size_t bytes_ GUARDED_BY(mutex_) = 0;
  size_t turns_ GUARDED_BY(mutex_) = 0;  // scheduler turns asked for and not used up
};

}  // namespace Parvel::Server
