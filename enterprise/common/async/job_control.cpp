// The job control state machine: starting a run, its completion, cancellation and finishing.
//
// Races the state word alone would leave open are closed by the run phase: only the Perform that
// finds the job control idle starts a run, only the first completion of a run is taken in, and a
// result written after the state change that owns it is published to the finishing thread by
// PHASE_STORED. No member is touched after the target's Completed has been called, since a target
// may destroy the job control there.
#include "enterprise/common/async/job_control.h"

#include <thread>
#include <utility>

#include "core/common/assert.h"
#include "core/common/catalogue.h"
#include "core/common/trace.h"
#include "core/common/utf.h"
#include "enterprise/common/async/error.h"

namespace Async {
namespace {

constexpr char kSource[] = "enterprise/common/async/job_control";

// Bit t*11+f allows the change from state f to state t.
constexpr uint8_t kTransitions[16] = {0x00, 0x0c, 0x40, 0x00, 0x62, 0x8d, 0x14, 0x06,
                                      0x20, 0x00, 0x08, 0x02, 0x00, 0xc8, 0xaf, 0x00};
constexpr uint64_t kStateCount = 11;

std::atomic<uint64_t> gLastJobControlId{0};

constexpr char kSecondPerform[] = "!\"State logic broken. Second Perform() called.\"";
constexpr char kSecondPerformMaybe[] = "!\"State logic broken. Second Perform() called?\"";
constexpr char kSecondCompleted[] = "!\"State logic broken. Second Completed() called.\"";
constexpr char kSecondCompletedMaybe[] = "!\"State logic broken. Second Completed() called?\"";
constexpr char kSyncPoint[] = "syncPoint || !\"State logic broken.\"";

void Assert(const char* expression, int line) {
  Common::AssertionFailed(expression, kSource, line);
}

// A second Perform, reported where the state it met is checked.
void ReportSecondPerform(uint64_t state) {
  switch (state) {
    case JobControl::STATE_RUNNING:
      return Assert(kSecondPerform, 220);
    case JobControl::STATE_CANCELED_WAIT_COMPLETION:
      return Assert(kSecondPerform, 259);
    case JobControl::STATE_CANCELING_IN_PERFORM:
      return Assert(kSecondPerformMaybe, 390);
    case JobControl::STATE_CANCELING:
      return Assert(kSecondPerform, 302);
    case JobControl::STATE_COMPLETED_IN_CANCEL:
      return Assert(kSecondPerform, 309);
    default:
      return Assert(kSecondPerform, 152);
  }
}

void ReportSecondCompleted(uint64_t state) {
  switch (state) {
    case JobControl::STATE_CANCEL_SCHEDULED_COMPLETED:
      return Assert(kSecondCompleted, 506);
    case JobControl::STATE_COMPLETED_IN_PERFORM_CANCEL:
      return Assert(kSecondCompleted, 523);
    case JobControl::STATE_COMPLETED_IN_CANCEL:
      return Assert(kSecondCompletedMaybe, 540);
    default:
      return Assert(kSecondCompleted, 478);
  }
}

// After a canceled completion the run ends; after any other the cancel stays pending.
uint64_t EndOfCanceledRun(const Common::Error& result) {
  return IsCanceled(result) ? JobControl::STATE_FINISHING
                            : JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL;
}

std::u16string Operation(unsigned message) { return Common::LookupMessage(message); }

Common::Error DescribeError(unsigned operation, const Common::Error& error, int line) {
  Common::Error described = Common::MakeTraceLevelError(
      ERROR_OPERATION_EXCEPTION,
      Common::FormatOneArgument(Common::LookupMessage(Common::Msg::AsyncOperationException),
                                Operation(operation)),
      Common::MakeLineTag(kSource, "DescribeException", line), 1);
  described.SetCause(error);
  return described;
}

Common::Error DescribeStd(unsigned operation, const std::exception& exception, int line) {
  return Common::MakeTraceLevelError(
      ERROR_OPERATION_STD_EXCEPTION,
      Common::FormatTwoArguments(Common::LookupMessage(Common::Msg::AsyncOperationStdException),
                                 Operation(operation), Common::Utf8ToUtf16(exception.what())),
      Common::MakeLineTag(kSource, "DescribeStdException", line), 1);
}

Common::Error DescribeUnknown(unsigned operation, int line) {
  return Common::MakeTraceLevelError(
      ERROR_OPERATION_UNKNOWN_EXCEPTION,
      Common::FormatOneArgument(Common::LookupMessage(Common::Msg::AsyncOperationUnknownException),
                                Operation(operation)),
      Common::MakeLineTag(kSource, "DescribeUnknownException", line), 1);
}

}  // namespace

Common::Error JobControl::PerformExceptionDescription::DescribeException(
    const Common::Error& error) {
  return DescribeError(Common::Msg::AsyncOperationPerform, error, 50);
}

Common::Error JobControl::PerformExceptionDescription::DescribeStdException(
    const std::exception& exception) {
  return DescribeStd(Common::Msg::AsyncOperationPerform, exception, 55);
}

Common::Error JobControl::PerformExceptionDescription::DescribeUnknownException() {
  return DescribeUnknown(Common::Msg::AsyncOperationPerform, 60);
}

Common::Error JobControl::FinishExceptionDescription::DescribeException(
    const Common::Error& error) {
  return DescribeError(Common::Msg::AsyncOperationFinalizeRun, error, 69);
}

Common::Error JobControl::FinishExceptionDescription::DescribeStdException(
    const std::exception& exception) {
  return DescribeStd(Common::Msg::AsyncOperationFinalizeRun, exception, 74);
}

Common::Error JobControl::FinishExceptionDescription::DescribeUnknownException() {
  return DescribeUnknown(Common::Msg::AsyncOperationFinalizeRun, 79);
}

JobControl::JobControl()
    : id_(gLastJobControlId.fetch_add(1) + 1), result_(GetInvalidResultError()) {}

JobControl::~JobControl() {
  const uint64_t state = state_.load();
  if (state != STATE_BEGIN && state != STATE_CANCEL_SCHEDULED_WAIT_ALL) {
    Assert(
        "(state == STATE_BEGIN || state == STATE_CANCEL_SCHEDULED_WAIT_ALL) || "
        "!\"Premature JobControl destruction.\"",
        140);
  }
}

bool JobControl::IsAllowed(uint64_t from, uint64_t to) {
  if (from >= kStateCount || to >= kStateCount) return false;
  const uint64_t bit = to * kStateCount + from;
  return (kTransitions[bit / 8] >> (bit % 8)) & 1;
}

// On failure `state` holds the state found instead.
bool JobControl::Change(uint64_t& state, uint64_t to) {
  if (!IsAllowed(state, to)) {
    Assert("!\"State logic broken.\"", __LINE__);
    state = state_.load();
    return false;
  }
  return state_.compare_exchange_strong(state, to);
}

// The completing thread writes the result right after its state change; the window is a few
// instructions long.
void JobControl::AwaitStoredResult() const {
  while (phase_.load() != PHASE_STORED) std::this_thread::yield();
}

Common::Error JobControl::TakeStoredResult() {
  AwaitStoredResult();
  return result_;
}

void JobControl::Perform(Action& action, ActionHandler* target, Job* owner) {
  uint64_t idle = PHASE_IDLE;
  if (!phase_.compare_exchange_strong(idle, PHASE_STARTING)) {
    ReportSecondPerform(state_.load());
    return;
  }
  target_ = target;
  owner_ = owner;
  if (PreventiveCancel()) return;
  phase_.store(PHASE_OPEN);
  Common::Error failure;
  if (SafePerform(action, failure)) {
    PerformStarted();
  } else {
    PerformFailed(failure);
  }
}

bool JobControl::PreventiveCancel() {
  uint64_t state = state_.load();
  while (state == STATE_CANCEL_SCHEDULED_WAIT_ALL) {
    if (Change(state, STATE_FINISHING)) {
      FinishRun(MakeCanceledError(Common::MakeLineTag(kSource, "PreventiveCancel", 155)));
      return true;
    }
    Assert(kSecondPerform, 152);
  }
  return false;
}

bool JobControl::SafePerform(Action& action, Common::Error& failure) {
  try {
    subJob_ = action.Execute(*this);
    return true;
  } catch (const Common::Error& error) {
    PerformExceptionDescription description;
    failure = SafeOperationDescription(description).DescribeException(error);
    return false;
  }
}

void JobControl::PerformStarted() {
  // Only this thread reaches the sub-job until the run leaves STATE_BEGIN.
  const std::shared_ptr<Job> job = subJob_;
  uint64_t state = state_.load();
  for (;;) {
    switch (state) {
      case STATE_BEGIN:
        if (Change(state, STATE_RUNNING)) return;
        break;
      case STATE_COMPLETED_EARLY: {
        Common::Error result = TakeStoredResult();
        if (Change(state, STATE_FINISHING)) return FinishRun(std::move(result));
        break;
      }
      case STATE_CANCEL_SCHEDULED_WAIT_ALL:
        if (!job) {
          if (Change(state, STATE_CANCELED_WAIT_COMPLETION)) return;
        } else if (Change(state, STATE_CANCELING_IN_PERFORM)) {
          job->Cancel();
          state = state_.load();
        }
        break;
      case STATE_CANCEL_SCHEDULED_COMPLETED: {
        Common::Error result = TakeStoredResult();
        if (Change(state, STATE_CANCEL_SCHEDULED_WAIT_ALL)) return FinishRun(std::move(result));
        Assert(kSyncPoint, 270);
        break;
      }
      case STATE_CANCELING_IN_PERFORM:
        if (Change(state, STATE_CANCELED_WAIT_COMPLETION)) return;
        break;
      case STATE_COMPLETED_IN_PERFORM_CANCEL: {
        Common::Error result = TakeStoredResult();
        const uint64_t to = EndOfCanceledRun(result);
        if (Change(state, to)) return FinishRun(std::move(result));
        if (to == STATE_CANCEL_SCHEDULED_WAIT_ALL) Assert(kSyncPoint, 293);
        break;
      }
      case STATE_FINISHING:
        std::this_thread::yield();
        state = state_.load();
        break;
      default:
        // Unreachable while Perform itself rejects a second run.
        return ReportSecondPerform(state);
    }
  }
}

void JobControl::PerformFailed(const Common::Error& failure) {
  Common::Trace(Common::TraceErrorLevel, failure);
  // Closing the phase turns a completion that comes after the throw into a stray one. When a
  // completion came first, its state change and its result are waited for.
  uint64_t open = PHASE_OPEN;
  const bool closed = phase_.compare_exchange_strong(open, PHASE_CLOSED);
  uint64_t state = state_.load();
  for (;;) {
    switch (state) {
      case STATE_BEGIN:
      case STATE_CANCEL_SCHEDULED_WAIT_ALL:
        if (!closed) {
          std::this_thread::yield();
          state = state_.load();
        } else if (Change(state, STATE_FINISHING)) {
          return FinishRun(failure);
        }
        break;
      case STATE_COMPLETED_EARLY:
        AwaitStoredResult();
        if (Change(state, STATE_FINISHING)) return FinishRun(failure);
        break;
      case STATE_CANCEL_SCHEDULED_COMPLETED:
        AwaitStoredResult();
        if (Change(state, STATE_FINISHING)) return FinishRun(failure);
        Assert(kSyncPoint, 380);
        break;
      case STATE_COMPLETED_IN_PERFORM_CANCEL:
        AwaitStoredResult();
        if (Change(state, STATE_FINISHING)) return FinishRun(failure);
        Assert(kSyncPoint, 400);
        break;
      case STATE_CANCELING_IN_PERFORM:
        return Assert(kSecondPerformMaybe, 390);
      case STATE_FINISHING:
        std::this_thread::yield();
        state = state_.load();
        break;
      case STATE_RUNNING:
        return Assert(kSecondPerform, 342);
      case STATE_CANCELED_WAIT_COMPLETION:
        return Assert(kSecondPerform, 370);
      case STATE_CANCELING:
        return Assert(kSecondPerform, 410);
      default:
        return Assert(kSecondPerform, 417);
    }
  }
}

Common::Error JobControl::DescribeFailure(const Common::Error& result) const {
  if (IsSuccess(result) || !owner_) return result;
  try {
    Common::Error failed = MakeJobFailedError(owner_->Describe());
    failed.SetCause(result);
    return failed;
  } catch (const Common::Error&) {
    return result;
  }
}

// The last touch of a completion that hands its result to the finishing thread.
void JobControl::Publish(const Common::Error& result) {
  result_ = result;
  phase_.store(PHASE_STORED);
}

void JobControl::Completed(const Common::Error& result) {
  uint64_t open = PHASE_OPEN;
  if (!phase_.compare_exchange_strong(open, PHASE_CLAIMED)) {
    ReportSecondCompleted(state_.load());
    return;
  }
  const Common::Error outcome = DescribeFailure(result);
  uint64_t state = state_.load();
  for (;;) {
    switch (state) {
      case STATE_BEGIN:
        if (Change(state, STATE_COMPLETED_EARLY)) return Publish(outcome);
        break;
      case STATE_RUNNING:
        if (Change(state, STATE_FINISHING)) return FinishRun(outcome);
        break;
      case STATE_CANCEL_SCHEDULED_WAIT_ALL:
        if (Change(state, STATE_CANCEL_SCHEDULED_COMPLETED)) return Publish(outcome);
        break;
      case STATE_CANCELED_WAIT_COMPLETION: {
        const uint64_t to = EndOfCanceledRun(outcome);
        if (Change(state, to)) return FinishRun(outcome);
        if (to == STATE_CANCEL_SCHEDULED_WAIT_ALL) Assert(kSyncPoint, 498);
        break;
      }
      case STATE_CANCELING_IN_PERFORM:
        if (Change(state, STATE_COMPLETED_IN_PERFORM_CANCEL)) return Publish(outcome);
        break;
      case STATE_CANCELING:
        if (Change(state, STATE_COMPLETED_IN_CANCEL)) return Publish(outcome);
        break;
      case STATE_FINISHING:
        std::this_thread::yield();
        state = state_.load();
        break;
      default:
        // Unreachable while the phase lets only one completion in.
        return ReportSecondCompleted(state);
    }
  }
}

void JobControl::Cancel() {
  // Only the call that moved the run to STATE_CANCELING goes on from there; a concurrent Cancel
  // leaves it alone, since the run may finish (and its job control go) at any moment after.
  bool canceling = false;
  uint64_t state = state_.load();
  for (;;) {
    switch (state) {
      case STATE_BEGIN:
        if (Change(state, STATE_CANCEL_SCHEDULED_WAIT_ALL)) return;
        break;
      case STATE_RUNNING:
        if (Change(state, STATE_CANCELING)) {
          canceling = true;
          if (const std::shared_ptr<Job> job = subJob_) job->Cancel();
          state = state_.load();
        }
        break;
      case STATE_COMPLETED_EARLY:
        if (Change(state, STATE_CANCEL_SCHEDULED_COMPLETED)) return;
        break;
      case STATE_CANCELING:
        if (!canceling) return;
        if (Change(state, STATE_CANCELED_WAIT_COMPLETION)) return;
        break;
      case STATE_COMPLETED_IN_CANCEL: {
        if (!canceling) return;
        Common::Error result = TakeStoredResult();
        if (Change(state, EndOfCanceledRun(result))) return FinishRun(std::move(result));
        break;
      }
      case STATE_FINISHING:
        if (Change(state, STATE_CANCEL_SCHEDULED_WAIT_ALL)) return;
        break;
      default:
        return;  // a cancel is already under way or pending
    }
  }
}

void JobControl::FinishRun(Common::Error result) {
  ActionHandler* target = std::exchange(target_, nullptr);
  result_ = GetInvalidResultError();
  // Released only after the target's Completed, and without touching this job control.
  const std::shared_ptr<Job> subJob = std::move(subJob_);
  uint64_t state = STATE_FINISHING;
  if (!state_.compare_exchange_strong(state, STATE_BEGIN) &&
      state != STATE_CANCEL_SCHEDULED_WAIT_ALL) {
    Assert("State() == STATE_CANCEL_SCHEDULED_WAIT_ALL || !\"State logic broken.\"", 661);
  }
  // From here on a new run may start: from the target's Completed, or from any thread.
  phase_.store(PHASE_IDLE);
  SafeFinishRun(target, result);
}

void JobControl::SafeFinishRun(ActionHandler* target, const Common::Error& result) {
  if (!target) {
    Common::Trace(Common::TraceErrorLevel,
                  Common::Error(ERROR_NULL_FINISH_HANDLER,
                                "Can't perform JobControl::SafeFinishRun with null handler.",
                                Common::MakeLineTag(kSource, "FinishRun", 665)));
    return;
  }
  try {
    target->Completed(result);
  } catch (const Common::Error& error) {
    // A failure of the target never reaches the action.
    FinishExceptionDescription description;
    Common::Trace(Common::TraceErrorLevel,
                  SafeOperationDescription(description).DescribeException(error));
  }
}

}  // namespace Async
