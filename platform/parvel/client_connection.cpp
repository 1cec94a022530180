// One client connection to a service: the access point, its pending calls and the reader thread.
#include "platform/parvel/client_connection.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/deadline_timer.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/worker_pool.h"

namespace Parvel {
namespace {

using Clock = DeadlineTimer::Clock;

constexpr char kSource[] = "platform/parvel/client_connection";
// How long a component version query may wait for its answer.
constexpr auto kVersionTimeout = std::chrono::seconds(30);
// How long a cancel frame may take to leave; a peer that takes none in that time is given up.
constexpr uint32_t kCancelWriteMs = 5000;
// How long the goodbye may take to leave: the end of a connection never waits longer on its peer.
constexpr uint32_t kGoodbyeWriteMs = 2000;

// The codec SetRequestCodec installed, which every Execute reads.
std::atomic<RequestCodec*> registeredCodec{nullptr};
// Connection ids of this process; 0 is never handed out.
std::atomic<uint32_t> lastConnectionId{0};

Common::Error Canceled(const char* function, uint32_t line) {
  return MakeError(kErrorCanceled, Common::Msg::ParvelCanceled,
                   Common::MakeLineTag(kSource, function, line));
}

Common::Error Lost(const char* function, uint32_t line) {
  return MakeError(kErrorConnectionLost, Common::Msg::ParvelConnectionLost,
                   Common::MakeLineTag(kSource, function, line));
}

// The connection's end when its peer let a call or a write pass its bound of `ms`.
Common::Error GivenUp(uint32_t ms, const char* function, uint32_t line) {
  return MakeError(kErrorConnectionLost, Common::Msg::ParvelPeerSilent,
                   Common::MakeLineTag(kSource, function, line), {std::to_string(ms)});
}

}  // namespace

// One call. Phases: pending (in the connection's map), claimed (its result decided), final (its
// reply read into the request). Only the claimer moves it out of pending.
struct CallState {
  enum class Phase { kPending, kClaimed, kFinal };

  explicit CallState(WorkerPool& pool) : completions(pool) {}

  WorkerPool& completions;         // where an attached handler hears of the end
  std::unique_ptr<CallBody> body;  // written before the call is sent; then only by Finalize
  Clock::time_point deadline;      // set before the call is sent; then only read
  uint32_t deadlineMs = 0;         // the bound that gave `deadline`
  Common::PlainMutex mutex;
  // The armed deadline, disarmed by the claimer.
  DeadlineTimer::Ticket ticket GUARDED_BY(mutex) = 0;
  Common::CondVar changed;  // notified on every change of phase or decoding
  Phase phase GUARDED_BY(mutex) = Phase::kPending;
  Common::Error result GUARDED_BY(mutex);
  // The whole reply body; the packet starts at replyOffset. While `decoding`, only the decoding
  // thread reads them, without the lock.
  std::string reply GUARDED_BY(mutex);
  size_t replyOffset GUARDED_BY(mutex) = 0;
  bool needsDecode GUARDED_BY(mutex) = false;
  bool decoding GUARDED_BY(mutex) = false;
  JobManagement::JobHandler* handler GUARDED_BY(mutex) = nullptr;
  bool attached GUARDED_BY(mutex) = false;
};

// A version query or a ping waiting for its answer.
struct QueryWait {
  explicit QueryWait(FrameType answer) : answer(answer) {}
  const FrameType answer;  // the frame type that answers it
  Common::PlainMutex mutex;
  Common::CondVar changed;  // `done` was set
  bool done GUARDED_BY(mutex) = false;
  Common::Error result GUARDED_BY(mutex);
  VersionReplyBody reply GUARDED_BY(mutex);
  std::string echo GUARDED_BY(mutex);
};

namespace {

// Decodes the claimed call's reply into its body. Only the thread that set `decoding` calls it,
// without the lock: until it clears the flag, nobody else touches the reply, which the analysis
// cannot know.
Common::Error DecodeClaimed(CallState& state) NO_THREAD_SAFETY_ANALYSIS {
  const auto* data = reinterpret_cast<const uint8_t*>(state.reply.data()) + state.replyOffset;
  return state.body->Decode(data, state.reply.size() - state.replyOffset);
}

// Runs the claimed call's decoding once (on whichever thread gets there first) and returns the
// final result.
Common::Error Finalize(CallState& state) {
  // The request goes as soon as its reply is read, before anybody hears of the end: it refers to
  // the caller's variables, which may be gone once the caller knows the call has ended. Declared
  // before the lock, so that it is destroyed after the lock is released.
  std::unique_ptr<CallBody> finished;
  Common::PlainLock lock(state.mutex);
  state.changed.Wait(
      lock, [&]() REQUIRES(state.mutex) { return state.phase != CallState::Phase::kPending; });
  while (state.phase == CallState::Phase::kClaimed) {
    if (state.decoding) {
      state.changed.Wait(lock);
      continue;
    }
    if (state.needsDecode) {
      state.decoding = true;
      lock.Unlock();
      Common::Error decoded = DecodeClaimed(state);
      lock.Lock();
      state.decoding = false;
      if (decoded.GetCode() != 0) state.result = decoded;
    }
    std::string().swap(state.reply);
    finished = std::move(state.body);
    state.phase = CallState::Phase::kFinal;
    state.changed.NotifyAll();
  }
  return state.result;
}

// Tells the attached handler of the call's end, once.
void Deliver(const std::shared_ptr<CallState>& state) {
  const Common::Error result = Finalize(*state);
  JobManagement::JobHandler* handler;
  {
    Common::PlainLock lock(state->mutex);
    handler = std::exchange(state->handler, nullptr);
  }
  if (!handler) return;
  if (result.GetCode() == 0) {
    handler->OnSuccess();
  } else {
    handler->OnFailure(result);
  }
  // The handler may release the pending call here; the caller's reference keeps the state.
  handler->OnFinished();
}

// Delivers the end of an attached call on a worker thread; when no worker can take it, on this
// thread: a handler that never hears would leave its caller waiting for ever.
void PostCompletion(const std::shared_ptr<CallState>& state) {
  if (state->completions.Post([state] { Deliver(state); })) return;
  Deliver(state);
}

// Decides the call's result; false when somebody else already did.
bool Claim(const std::shared_ptr<CallState>& state, const Common::Error& result,
           std::string reply = {}, size_t replyOffset = 0) {
  bool attached;
  DeadlineTimer::Ticket ticket;
  {
    Common::PlainLock lock(state->mutex);
    if (state->phase != CallState::Phase::kPending) return false;
    state->phase = CallState::Phase::kClaimed;
    state->result = result;
    state->needsDecode = result.GetCode() == 0;
    state->reply = std::move(reply);
    state->replyOffset = replyOffset;
    attached = state->attached;
    ticket = std::exchange(state->ticket, 0);
    state->changed.NotifyAll();
  }
  DeadlineTimer::Get().Disarm(ticket);
  if (attached) PostCompletion(state);
  return true;
}

class ClientPendingCall : public Binding::PendingCall {
 public:
  ClientPendingCall(std::shared_ptr<CallState> state, std::weak_ptr<ConnectionCore> core,
                    uint32_t id)
      : state_(std::move(state)), core_(std::move(core)), id_(id) {}

  // Releasing a call that still runs cancels it: nobody is left to read its reply.
  ~ClientPendingCall() override { Cancel(); }

  Common::Error Wait(uint32_t timeoutMs) override {
    std::shared_ptr<CallState> state = state_;
    Clock::time_point deadline = state->deadline;
    uint32_t bound = state->deadlineMs;
    if (timeoutMs != 0) {
      const Clock::time_point mine = Clock::now() + std::chrono::milliseconds(timeoutMs);
      if (mine < deadline) {
        deadline = mine;
        bound = timeoutMs;
      }
    }
    bool ended;
    {
      Common::PlainLock lock(state->mutex);
      // The wait keeps its own deadline: it must not depend on the timer's thread.
      ended = state->changed.WaitUntil(lock, deadline, [&]() REQUIRES(state->mutex) {
        return state->phase != CallState::Phase::kPending;
      });
    }
    if (!ended) {
      if (auto core = core_.lock()) {
        core->Expire(id_, state, bound);
      } else {
        Claim(state, Lost("Wait", __LINE__));  // a gone connection has claimed it already
      }
    }
    return Finalize(*state);
  }

  Common::Error Attach(JobManagement::JobHandler* handler) override {
    bool claimed;
    {
      Common::PlainLock lock(state_->mutex);
      if (state_->attached) {
        return MakeError(kErrorAlreadyAttached, Common::Msg::ParvelAlreadyAttached,
                         Common::MakeLineTag(kSource, "Attach", __LINE__));
      }
      state_->attached = true;
      state_->handler = handler;
      claimed = state_->phase != CallState::Phase::kPending;
    }
    if (claimed) PostCompletion(state_);
    return Common::Error();
  }

  Common::Error Cancel() override {
    // Copies first: an inline completion could release this object.
    std::shared_ptr<CallState> state = state_;
    std::weak_ptr<ConnectionCore> weak = core_;
    const uint32_t id = id_;
    if (Claim(state, Canceled("Cancel", __LINE__))) {
      if (auto core = weak.lock()) core->SendCancel(id);
    }
    return Common::Error();
  }

 private:
  const std::shared_ptr<CallState> state_;
  const std::weak_ptr<ConnectionCore> core_;
  const uint32_t id_;
};

}  // namespace

ConnectionCore::ConnectionCore(std::unique_ptr<Stream> stream, uint32_t maxBody,
                               WorkerPool* completions)
    : stream_(std::move(stream)),
      maxBody_(maxBody),
      completions_(completions ? *completions : WorkerPool::Get()) {
  // The timer is made after the pool it may post to, so that it is stopped before the pool goes
  // at the end of the process.
  WorkerPool::Get();
  DeadlineTimer::Get();
}

ConnectionCore::~ConnectionCore() = default;

uint32_t ConnectionCore::NextIdLocked() {
  for (;;) {
    const uint32_t id = nextId_++;
    if (id != 0 && !calls_.count(id) && !queries_.count(id)) return id;
  }
}

Common::Error ConnectionCore::Execute(std::unique_ptr<CallBody>& body,
                                      Binding::PendingCall** call) {
  if (!body || !call) {
    return MakeError(kErrorNoRequest, Common::Msg::ParvelNoRequest,
                     Common::MakeLineTag(kSource, "Execute", __LINE__));
  }
  std::string frame = EncodeFrame(
      FrameType::kCall, 0, EncodeCallHeader({body->GetComponentId(), body->GetMethodNumber()}));
  std::string packet;
  if (Common::Error error = body->Encode(packet); error.GetCode() != 0) return error;
  const size_t bodySize = kCallHeaderSize + packet.size();
  if (bodySize > maxBody_) {
    return MakeError(kErrorFrameTooLarge, Common::Msg::ParvelFrameTooLarge,
                     Common::MakeLineTag(kSource, "Execute", __LINE__),
                     {std::to_string(bodySize), std::to_string(maxBody_)});
  }
  frame += packet;
  std::string().swap(packet);
  // The header was made for an empty packet: set the length and, below, the call id.
  for (int i = 0; i < 4; ++i) frame[12 + i] = static_cast<char>((bodySize >> (8 * i)) & 0xFF);

  auto state = std::make_shared<CallState>(completions_);
  const uint32_t given = body->GetDeadlineMs();
  state->deadlineMs = given != 0 ? given : kDefaultCallDeadlineMs;
  state->deadline = Clock::now() + std::chrono::milliseconds(state->deadlineMs);
  uint32_t id;
  {
    Common::PlainLock lock(mutex_);
    if (broken_.GetCode() != 0) return broken_;
    id = NextIdLocked();
    state->body = std::move(body);
    calls_.emplace(id, state);
    // Armed before the call leaves: a write that the peer never takes is bounded as well.
    const DeadlineTimer::Ticket ticket = DeadlineTimer::Get().Arm(
        state->deadline, [weak = weak_from_this(), watched = std::weak_ptr<CallState>(state), id,
                          bound = state->deadlineMs] {
          const std::shared_ptr<ConnectionCore> core = weak.lock();
          const std::shared_ptr<CallState> call = watched.lock();
          if (core && call) core->Expire(id, call, bound);
        });
    // Only through calls_, whose lock is held here, can another thread reach the call: never waits.
    Common::PlainLock stateLock(state->mutex);
    state->ticket = ticket;
  }
  for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  *call = new ClientPendingCall(state, weak_from_this(), id);
  // A failed send breaks the connection; the reader then fails this call with the rest.
  if (!stream_->WriteAll(frame.data(), frame.size())) stream_->Shutdown();
  return Common::Error();
}

Common::Error ConnectionCore::Query(FrameType type, const std::string& body,
                                    const std::shared_ptr<QueryWait>& wait) {
  uint32_t id;
  {
    Common::PlainLock lock(mutex_);
    if (broken_.GetCode() != 0) return broken_;
    id = NextIdLocked();
    queries_.emplace(id, wait);
  }
  const std::string frame = EncodeFrame(type, id, body);
  WriteWithin(frame, static_cast<uint32_t>(std::chrono::milliseconds(kVersionTimeout).count()));
  Common::PlainLock lock(wait->mutex);
  if (!wait->changed.WaitFor(lock, kVersionTimeout,
                             [&]() REQUIRES(wait->mutex) { return wait->done; })) {
    lock.Unlock();
    Common::PlainLock mapLock(mutex_);
    queries_.erase(id);
    return MakeError(kErrorTimeout, Common::Msg::ParvelTimeout,
                     Common::MakeLineTag(kSource, "Query", __LINE__),
                     {std::to_string(std::chrono::milliseconds(kVersionTimeout).count())});
  }
  return wait->result;
}

Common::Error ConnectionCore::GetComponentVersion(uint32_t component, uint32_t* version,
                                                  uint32_t* second) {
  auto wait = std::make_shared<QueryWait>(FrameType::kVersionReply);
  if (Common::Error error = Query(FrameType::kVersionQuery, EncodeU32(component), wait);
      error.GetCode() != 0) {
    return error;
  }
  VersionReplyBody reply;
  {
    Common::PlainLock lock(wait->mutex);
    reply = wait->reply;
  }
  if (!reply.found) {
    return MakeError(kErrorUnknownComponent, Common::Msg::ParvelUnknownComponent,
                     Common::MakeLineTag(kSource, "GetComponentVersion", __LINE__),
                     {std::to_string(component)});
  }
  if (version) *version = reply.version;
  if (second) *second = reply.second;
  return Common::Error();
}

Common::Error ConnectionCore::Ping(const std::string& body, std::string* echo) {
  if (body.size() > maxBody_) {
    return MakeError(kErrorFrameTooLarge, Common::Msg::ParvelFrameTooLarge,
                     Common::MakeLineTag(kSource, "Ping", __LINE__),
                     {std::to_string(body.size()), std::to_string(maxBody_)});
  }
  auto wait = std::make_shared<QueryWait>(FrameType::kPong);
  Common::Error error = Query(FrameType::kPing, body, wait);
  if (error.GetCode() == 0 && echo) {
    Common::PlainLock lock(wait->mutex);
    *echo = std::move(wait->echo);
  }
  return error;
}

void ConnectionCore::SendCancel(uint32_t callId) {
  {
    Common::PlainLock lock(mutex_);
    calls_.erase(callId);
    if (broken_.GetCode() != 0) return;
  }
  WriteWithin(EncodeFrame(FrameType::kCancel, callId, {}), kCancelWriteMs);
}

void ConnectionCore::Expire(uint32_t callId, const std::shared_ptr<CallState>& state,
                            uint32_t boundMs) {
  Common::Error error;
  {
    Common::PlainLock lock(mutex_);
    const auto found = calls_.find(callId);
    if (found == calls_.end() || found->second != state) return;  // it ended in time
    calls_.erase(found);
    if (broken_.GetCode() == 0) broken_ = GivenUp(boundMs, "Expire", __LINE__);
    error = broken_;
  }
  // The reader then fails every other call with the same error.
  stream_->Shutdown();
  Claim(state, error);
}

void ConnectionCore::GiveUp(uint32_t boundMs) {
  {
    Common::PlainLock lock(mutex_);
    if (broken_.GetCode() == 0) broken_ = GivenUp(boundMs, "GiveUp", __LINE__);
  }
  stream_->Shutdown();
}

bool ConnectionCore::WriteWithin(const std::string& frame, uint32_t boundMs) {
  DeadlineTimer& timer = DeadlineTimer::Get();
  const DeadlineTimer::Ticket ticket = timer.Arm(
      Clock::now() + std::chrono::milliseconds(boundMs), [weak = weak_from_this(), boundMs] {
        if (const std::shared_ptr<ConnectionCore> core = weak.lock()) {
          core->GiveUp(boundMs);
        }
      });
  const bool written = stream_->WriteAll(frame.data(), frame.size());
  timer.Disarm(ticket);
  // A failed write breaks the connection; the reader then fails its calls.
  if (!written) stream_->Shutdown();
  return written;
}

void ConnectionCore::ReadLoop() {
  const ReadExactly read = [this](void* buffer, size_t size) {
    return stream_->ReadExactly(buffer, size);
  };
  Common::Error failure;
  while (failure.GetCode() == 0) {
    Frame frame;
    failure = ReadFrame(read, maxBody_, frame);
    if (failure.GetCode() != 0) break;
    switch (frame.type) {
      case FrameType::kReply: {
        Common::Error result;
        std::string_view packet;
        failure = ParseReply(frame.body, result, packet);
        if (failure.GetCode() != 0) break;
        std::shared_ptr<CallState> state;
        {
          Common::PlainLock lock(mutex_);
          auto found = calls_.find(frame.callId);
          if (found == calls_.end()) break;  // canceled or released: dropped unread
          state = std::move(found->second);
          calls_.erase(found);
        }
        const size_t offset = static_cast<size_t>(packet.data() - frame.body.data());
        Claim(state, result, std::move(frame.body), offset);
        break;
      }
      case FrameType::kVersionReply:
      case FrameType::kPong: {
        VersionReplyBody reply;
        if (frame.type == FrameType::kVersionReply) {
          failure = ParseVersionReply(frame.body, reply);
          if (failure.GetCode() != 0) break;
        }
        std::shared_ptr<QueryWait> wait;
        {
          Common::PlainLock lock(mutex_);
          auto found = queries_.find(frame.callId);
          if (found == queries_.end()) break;  // timed out: dropped
          if (found->second->answer != frame.type) {
            failure = MakeError(kErrorMalformedFrame, Common::Msg::ParvelMalformedFrame,
                                Common::MakeLineTag(kSource, "ReadLoop", __LINE__));
            break;
          }
          wait = std::move(found->second);
          queries_.erase(found);
        }
        Common::PlainLock lock(wait->mutex);
        wait->reply = reply;
        wait->echo = std::move(frame.body);
        wait->done = true;
        wait->changed.NotifyAll();
        break;
      }
      case FrameType::kGoodbye:
        failure = Lost("ReadLoop", __LINE__);
        break;
      default:
        // A frame that only a client sends, or one out of its place.
        failure = MakeError(kErrorMalformedFrame, Common::Msg::ParvelMalformedFrame,
                            Common::MakeLineTag(kSource, "ReadLoop", __LINE__));
        break;
    }
  }
  stream_->Shutdown();
  FailAll(failure);
}

void ConnectionCore::FailAll(const Common::Error& error) {
  std::map<uint32_t, std::shared_ptr<CallState>> calls;
  std::map<uint32_t, std::shared_ptr<QueryWait>> queries;
  Common::Error result;
  {
    Common::PlainLock lock(mutex_);
    // A connection closed by its owner ends as lost, whatever the reader saw last.
    if (broken_.GetCode() == 0) broken_ = closing_ ? Lost("FailAll", __LINE__) : error;
    result = broken_;
    calls.swap(calls_);
    queries.swap(queries_);
  }
  for (auto& [id, state] : calls) Claim(state, result);
  for (auto& [id, wait] : queries) {
    Common::PlainLock lock(wait->mutex);
    wait->result = result;
    wait->done = true;
    wait->changed.NotifyAll();
  }
}

void ConnectionCore::Close() {
  {
    Common::PlainLock lock(mutex_);
    closing_ = true;
  }
  // Best effort, and bounded: the peer may be gone or have stopped reading.
  WriteWithin(EncodeFrame(FrameType::kGoodbye, 0, {}), kGoodbyeWriteMs);
  stream_->Shutdown();
}

std::unique_ptr<ClientAccessPoint> ClientAccessPoint::Start(std::unique_ptr<Stream> stream,
                                                            uint32_t maxBody,
                                                            WorkerPool* completions) {
  // The reader waits for replies without a bound of its own: each call's deadline ends the
  // connection, and with it the read, when a reply is late.
  stream->SetReadTimeout(0);
  auto core = std::make_shared<ConnectionCore>(std::move(stream), maxBody, completions);
  return std::unique_ptr<ClientAccessPoint>(new ClientAccessPoint(std::move(core)));
}

ClientAccessPoint::ClientAccessPoint(std::shared_ptr<ConnectionCore> core)
    : core_(std::move(core)), id_(lastConnectionId.fetch_add(1) + 1) {
  reader_ = std::thread([core = core_] { core->ReadLoop(); });
}

ClientAccessPoint::~ClientAccessPoint() {
  core_->Close();
  reader_.join();
}

Common::Error ClientAccessPoint::Execute(std::unique_ptr<Binding::Request>& request,
                                         Binding::PendingCall** call) {
  if (!request) {
    return MakeError(kErrorNoRequest, Common::Msg::ParvelNoRequest,
                     Common::MakeLineTag(kSource, "Execute", __LINE__));
  }
  RequestCodec* codec = registeredCodec.load();
  if (!codec) {
    return MakeError(kErrorNoRequest, Common::Msg::ParvelNoRequestCodec,
                     Common::MakeLineTag(kSource, "Execute", __LINE__));
  }
  std::unique_ptr<CallBody> body;
  if (Common::Error error = codec->Wrap(request, body); error.GetCode() != 0) return error;
  // A call that is not sent after all destroys its request with the body.
  return core_->Execute(body, call);
}

Common::Error ClientAccessPoint::GetComponentVersion(uint32_t component, uint32_t* version,
                                                     uint32_t* second) {
  return core_->GetComponentVersion(component, version, second);
}

Common::Error Ping(Binding::AccessPoint& point, const std::string& body, std::string* echo) {
  auto* ours = dynamic_cast<ClientAccessPoint*>(&point);
  if (!ours) {
    return MakeError(kErrorNoRequest, Common::Msg::ParvelNoRequest,
                     Common::MakeLineTag(kSource, "Ping", __LINE__));
  }
  return ours->Core().Ping(body, echo);
}

void SetRequestCodec(RequestCodec* codec) { registeredCodec.store(codec); }

Common::Error ExecuteCall(Binding::AccessPoint& point, std::unique_ptr<CallBody>& body,
                          Binding::PendingCall** call) {
  auto* ours = dynamic_cast<ClientAccessPoint*>(&point);
  if (!ours) {
    return MakeError(kErrorNoRequest, Common::Msg::ParvelNoRequest,
                     Common::MakeLineTag(kSource, "ExecuteCall", __LINE__));
  }
  return ours->Core().Execute(body, call);
}

}  // namespace Parvel
