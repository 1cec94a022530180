// One logged-in connection of the service: its reader, its calls and its end.
#include "platform/parvel/server/connection.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"

namespace Parvel::Server {
namespace {

constexpr char kSource[] = "platform/parvel/server/connection";
// Replies of pending calls that one scheduler turn sends at most before it gives way.
constexpr int kRepliesPerTurn = 16;

// The reply frame of call `callId` with `result`; a reply past the client's frame cap fails only
// this call, since the client would end the whole connection over it.
std::string ReplyFrame(uint32_t callId, CallResult& result) {
  const bool success = result.result.GetCode() == 0;
  std::string frame =
      EncodeReplyFrame(callId, result.result, success ? std::string_view(result.packet) : "");
  std::string().swap(result.packet);
  if (frame.size() - kFrameHeaderSize > kDefaultMaxBody) {
    frame = EncodeReplyFrame(callId,
                             MakeError(kErrorFrameTooLarge, Common::Msg::ParvelFrameTooLarge,
                                       Common::MakeLineTag(kSource, "ReplyFrame", __LINE__),
                                       {std::to_string(frame.size() - kFrameHeaderSize),
                                        std::to_string(kDefaultMaxBody)}),
                             {});
  }
  return frame;
}

}  // namespace

// Completes one pending call once; it holds the connection only while it completes.
class Connection::CallResponder : public Responder {
 public:
  CallResponder(std::weak_ptr<Connection> connection, std::shared_ptr<Call> call)
      : connection_(std::move(connection)), call_(std::move(call)) {}
  ~CallResponder() override {
    if (done_.exchange(true)) return;
    // A handler that lets go of its call without an answer must not leave the client waiting.
    Deliver({MakeError(kErrorServiceBusy, Common::Msg::ParvelCallAbandoned,
                       Common::MakeLineTag(kSource, "~CallResponder", __LINE__)),
             {}});
  }
  void Complete(CallResult result) override {
    if (done_.exchange(true)) return;
    Deliver(std::move(result));
  }

 private:
  void Deliver(CallResult result) {
    if (const std::shared_ptr<Connection> connection = connection_.lock()) {
      connection->Completed(call_, std::move(result));
    }
  }

  const std::weak_ptr<Connection> connection_;
  const std::shared_ptr<Call> call_;
  std::atomic<bool> done_{false};
};

Connection::Connection(const ConnectionEnvironment& environment, uint32_t id,
                       std::unique_ptr<Stream> stream, std::string user)
    : environment_(environment), id_(id), stream_(std::move(stream)), user_(std::move(user)) {
  stream_->SetReadTimeout(0);
  stream_->SetWriteTimeout(environment_.options.sendTimeoutMs);
}

Connection::~Connection() {
  if (!reader_.joinable()) return;
  // The server joins the reader before it lets go; a scheduler thread may hold the last share.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

bool Connection::Start() {
  try {
    reader_ = std::thread([this] { Read(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Connection::Refuse(const Common::Error& why) {
  Send(EncodeFrame(FrameType::kRefused, 0, EncodeErrorBody(why)));
  stream_->Shutdown();
}

void Connection::Join() {
  if (reader_.joinable()) reader_.join();
}

Common::Error Connection::Busy(unsigned message, uint32_t line,
                               std::initializer_list<std::string> what) {
  return MakeError(kErrorServiceBusy, message, Common::MakeLineTag(kSource, "TakeCall", line),
                   what);
}

void Connection::Send(const std::string& frame) {
  // A client that does not take its frames in time loses the connection, and with it its calls.
  if (!stream_->WriteAll(frame.data(), frame.size())) stream_->Shutdown();
}

void Connection::Read() {
  Send(EncodeFrame(FrameType::kWelcome, 0, EncodeU32(id_)));
  ReadFrames();
  End();
  finished_.store(true);
  environment_.onFinished();
}

void Connection::ReadFrames() {
  const uint32_t maxBody = environment_.options.maxBody;
  const ReadExactly read = [this](void* buffer, size_t size) {
    return stream_->ReadExactly(buffer, size);
  };
  for (;;) {
    FrameHeader header;
    if (ReadFrameHeader(read, maxBody, header).GetCode() != 0) return;
    switch (header.type) {
      case FrameType::kCall:
        if (!TakeCall(header, read)) return;
        break;
      case FrameType::kCancel:
        if (SkipFrameBody(read, header.length).GetCode() != 0) return;
        Cancel(header.callId);
        break;
      case FrameType::kVersionQuery: {
        std::string body;
        uint32_t component = 0;
        if (ReadFrameBody(read, header.length, body).GetCode() != 0 ||
            ParseU32(body, component).GetCode() != 0) {
          return;
        }
        VersionReplyBody reply;
        reply.found =
            environment_.handler.GetComponentVersion(component, reply.version, reply.second);
        Send(EncodeFrame(FrameType::kVersionReply, header.callId, EncodeVersionReply(reply)));
        break;
      }
      case FrameType::kPing: {
        std::string body;
        if (ReadFrameBody(read, header.length, body).GetCode() != 0) return;
        Send(EncodeFrame(FrameType::kPong, header.callId, body));
        break;
      }
      default:
        // Goodbye, or a frame that only a service sends: either way the connection ends.
        return;
    }
  }
}

bool Connection::TakeCall(const FrameHeader& header, const ReadExactly& read) {
  if (header.length < kCallHeaderSize) return false;
  const ServerOptions& options = environment_.options;
  Common::Error refusal;
  {
    Common::PlainLock lock(mutex_);
    if (live_.count(header.callId) != 0 || unfinished_ >= options.maxCallsPerConnection) {
      refusal = Busy(Common::Msg::ParvelServiceBusy, __LINE__);
    } else if (bytes_ + header.length > options.maxCallBytesPerConnection) {
      refusal = Busy(Common::Msg::ParvelCallBytesBusy, __LINE__,
                     {std::to_string(options.maxCallBytesPerConnection)});
    } else {
      ++unfinished_;
      bytes_ += header.length;
    }
  }
  if (refusal.GetCode() != 0) {
    // The body is read past, never kept: a refused call costs no memory.
    if (SkipFrameBody(read, header.length).GetCode() != 0) return false;
    Send(EncodeReplyFrame(header.callId, refusal, {}));
    return true;
  }
  auto call = std::make_shared<Call>();
  call->id = header.callId;
  call->size = header.length;
  const bool complete = ReadFrameBody(read, header.length, call->body).GetCode() == 0;
  bool turn = false;
  {
    Common::PlainLock lock(mutex_);
    if (!complete) {
      --unfinished_;
      bytes_ -= call->size;
      drained_.NotifyAll();
      return false;
    }
    live_.emplace(call->id, call);
    queued_.push_back(call);
    if (turns_ < options.maxRunningCallsPerConnection) {
      ++turns_;
      turn = true;
    }
  }
  if (turn && !environment_.scheduler.Ready(shared_from_this())) {
    {
      Common::PlainLock lock(mutex_);
      --turns_;
      const auto queued = std::find(queued_.begin(), queued_.end(), call);
      if (queued != queued_.end()) queued_.erase(queued);
      live_.erase(call->id);
      --unfinished_;
      bytes_ -= call->size;
      drained_.NotifyAll();
    }
    Send(EncodeReplyFrame(call->id, Busy(Common::Msg::ParvelServiceBusy, __LINE__), {}));
  }
  return true;
}

void Connection::Cancel(uint32_t callId) {
  std::shared_ptr<Call> call;
  {
    Common::PlainLock lock(mutex_);
    const auto found = live_.find(callId);
    if (found == live_.end()) return;
    call = std::move(found->second);
    live_.erase(found);
    // One that has not started ends here; its client has failed it already.
    const auto queued = std::find(queued_.begin(), queued_.end(), call);
    if (queued != queued_.end()) {
      queued_.erase(queued);
      Finished(call);
    }
  }
  // A pending call's handler hears of it here and completes it, which then sends nothing.
  call->cancel.request_stop();
}

void Connection::Finished(const std::shared_ptr<Call>& call) {
  const auto found = live_.find(call->id);
  if (found != live_.end() && found->second == call) live_.erase(found);
  --unfinished_;
  bytes_ -= call->size;
  drained_.NotifyAll();
}

void Connection::RunNext() {
  // The replies of pending calls first, a few in one turn: sending one is short, and the long
  // polls of a connection tend to end together.
  bool sent = false;
  for (int i = 0; i < kRepliesPerTurn && SendQueuedReply(); ++i) sent = true;
  if (!sent) {
    std::shared_ptr<Call> call;
    {
      Common::PlainLock lock(mutex_);
      if (queued_.empty()) {
        --turns_;
        drained_.NotifyAll();
        return;
      }
      call = std::move(queued_.front());
      queued_.pop_front();
    }
    Run(call);
  }
  bool again;
  {
    Common::PlainLock lock(mutex_);
    again = !queued_.empty() || !replies_.empty();
    if (!again) {
      --turns_;
      drained_.NotifyAll();
    }
  }
  // This thread is the scheduler's, so the turn cannot be refused for want of one.
  if (again) environment_.scheduler.Ready(shared_from_this());
}

void Connection::Run(const std::shared_ptr<Call>& call) {
  CallHeader header;
  std::string_view packet;
  // The body's length was checked on arrival: ParseCall only fails for fewer than eight bytes.
  ParseCall(call->body, header, packet);
  std::shared_ptr<Responder> responder;
  CallContext context;
  context.connectionId = id_;
  context.user = user_;
  context.component = header.component;
  context.method = header.method;
  context.packet = packet;
  context.cancel = call->cancel.get_token();
  context.defer = [&]() -> std::shared_ptr<Responder> {
    if (!responder) responder = Defer(call);
    return responder;
  };
  CallResult result = environment_.handler.HandleCall(context);
  std::string().swap(call->body);
  if (responder) {
    // Completed already (then this does nothing), later by the handler, or now by its result.
    if (!result.pending) responder->Complete(std::move(result));
    return;
  }
  if (result.pending) {
    result = {MakeError(kErrorServiceBusy, Common::Msg::ParvelCallAbandoned,
                        Common::MakeLineTag(kSource, "Run", __LINE__)),
              {}};
  }
  Answer(call, result);
}

std::shared_ptr<Responder> Connection::Defer(const std::shared_ptr<Call>& call) {
  {
    Common::PlainLock lock(mutex_);
    pending_.emplace(call->id, call);
  }
  return std::make_shared<CallResponder>(weak_from_this(), call);
}

void Connection::Completed(const std::shared_ptr<Call>& call, CallResult result) {
  bool turn = false;
  {
    Common::PlainLock lock(mutex_);
    const auto found = pending_.find(call->id);
    // Abandoned with its connection: nothing of it is left to count or to answer.
    if (found == pending_.end() || found->second != call) return;
    pending_.erase(found);
    if (call->cancel.stop_requested()) {
      Finished(call);
      return;
    }
    replies_.push_back({call, std::move(result)});
    // A turn that finds replies sends them all: one asked for the first of them is enough.
    if (replies_.size() == 1 && turns_ < environment_.options.maxRunningCallsPerConnection) {
      ++turns_;
      turn = true;
    }
  }
  // Sent by a scheduler thread, so that the completing thread never waits for the client. The
  // connection ends only after the turn has been used, so the scheduler is there for it.
  if (turn && !environment_.scheduler.Ready(shared_from_this())) {
    // No scheduler thread can start: this thread sends them instead.
    while (SendQueuedReply()) {
    }
    Common::PlainLock lock(mutex_);
    --turns_;
    drained_.NotifyAll();
  }
}

bool Connection::SendQueuedReply() {
  Reply reply;
  {
    Common::PlainLock lock(mutex_);
    if (replies_.empty()) return false;
    reply = std::move(replies_.front());
    replies_.pop_front();
  }
  Answer(reply.call, reply.result);
  return true;
}

void Connection::Answer(const std::shared_ptr<Call>& call, CallResult& result) {
  if (!call->cancel.stop_requested()) Send(ReplyFrame(call->id, result));
  Common::PlainLock lock(mutex_);
  Finished(call);
}

void Connection::End() {
  stream_->Shutdown();
  std::deque<std::shared_ptr<Call>> dropped;
  std::deque<Reply> unsent;
  std::vector<std::shared_ptr<Call>> canceled;
  {
    Common::PlainLock lock(mutex_);
    for (auto& [id, call] : live_) canceled.push_back(std::move(call));
    live_.clear();
    for (const auto& call : queued_) Finished(call);
    dropped.swap(queued_);
    for (const Reply& reply : replies_) Finished(reply.call);
    unsent.swap(replies_);
  }
  for (const auto& call : canceled) call->cancel.request_stop();
  std::map<uint32_t, std::shared_ptr<Call>> abandoned;
  {
    Common::PlainLock lock(mutex_);
    // Until no scheduler thread runs or sends anything of this connection: the calls that are
    // left are pending, and nothing of them runs.
    drained_.Wait(lock, [this]() REQUIRES(mutex_) { return turns_ == 0; });
    for (const auto& [id, call] : pending_) Finished(call);
    abandoned.swap(pending_);
  }
  canceled.clear();
  dropped.clear();
  unsent.clear();
  abandoned.clear();
  environment_.handler.OnConnectionClosed(id_);
}

}  // namespace Parvel::Server
