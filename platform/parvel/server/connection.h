// One logged-in connection of the service. Its reader thread only reads: it admits calls under
// the connection's bounds and answers pings and version queries, while the calls run on the
// scheduler's threads. When the connection ends, every call of it is canceled at once.
//
// Threads: the reader owns the reading and the connection's end; scheduler threads run its calls
// (RunNext); any thread may Shutdown it. Sends come from the reader and from calls, each frame
// whole and within the send deadline, never under the connection's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/common/error.h"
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

  void Read();
  // Reads frames until the stream ends or a frame ends the connection.
  void ReadFrames();
  // Admits the call of `header` and reads its body, or reads past it and answers busy; false when
  // the stream failed or the call is malformed.
  bool TakeCall(const FrameHeader& header, const ReadExactly& read);
  void Cancel(uint32_t callId);
  // Cancels every call, waits until none runs and tells the handler.
  void End();
  void Send(const std::string& frame);
  Common::Error Busy(unsigned message, uint32_t line, std::initializer_list<std::string> what = {});

  const ConnectionEnvironment& environment_;
  const uint32_t id_;
  const std::unique_ptr<Stream> stream_;
  const std::string user_;
  std::thread reader_;
  std::atomic<bool> finished_{false};
  std::mutex mutex_;  // guards the fields below
  std::condition_variable drained_;
  std::map<uint32_t, std::shared_ptr<Call>> live_;  // admitted, not canceled, not ended
  std::deque<std::shared_ptr<Call>> queued_;        // admitted, not started
  size_t unfinished_ = 0;  // admitted and not ended, canceled ones still running among them
  size_t bytes_ = 0;       // of the unfinished calls' bodies
  size_t turns_ = 0;       // scheduler turns asked for and not used up
};

}  // namespace Parvel::Server
