// Action sequences and their jobs.
#include "enterprise/common/async/action_sequence.h"

#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/error.h"

namespace Async {
namespace {

// Stop codes: a step failing with one of them ends the sequence as a success.
constexpr unsigned kStopSequence = 0xf9000e;
constexpr unsigned kStopCycle = 0xf9000f;

}  // namespace

void ActionSequence::Add(std::shared_ptr<Action> action) {
  if (!action) return;
  if (!queue_) queue_ = std::make_shared<std::deque<std::shared_ptr<Action>>>();
  queue_->push_back(std::move(action));
}

bool ActionSequence::IsCyclic(ActionHandler&) { return false; }

std::shared_ptr<Job> ActionSequence::Execute(ActionHandler& handler) {
  const bool cyclic = IsCyclic(handler);
  if (!queue_ || queue_->empty()) return CompleteImmediatelyWithSuccess(handler);
  auto job = std::make_shared<ActionSequenceJob>(handler, queue_, cyclic);
  job->Run();
  return job;
}

ActionSequence::ActionSequenceJob::ActionSequenceJob(ActionHandler& outer,
                                                     std::shared_ptr<Queue> queue, bool cyclic)
    : outer_(&outer), queue_(std::move(queue)), cyclic_(cyclic) {}

void ActionSequence::ActionSequenceJob::Cancel() { control_.Cancel(); }

std::shared_ptr<void> ActionSequence::ActionSequenceJob::KeepAlive() { return shared_from_this(); }

void ActionSequence::ActionSequenceJob::Step() {
  // Held for the call: the action must outlive its Execute.
  const std::shared_ptr<Action> action = (*queue_)[position_];
  control_.Perform(*action, static_cast<ActionHandler*>(this), this);
}

void ActionSequence::ActionSequenceJob::Completed(const Common::Error& result) {
  // The outer handler may let go of the job; it goes when this call has returned.
  const std::shared_ptr<ActionSequenceJob> self = weak_from_this().lock();
  if (IsSuccess(result)) {
    ++position_;
    if (position_ >= queue_->size()) {
      if (!cyclic_) {
        outer_->Completed(Common::NoError);
        return;
      }
      position_ = 0;
    }
    Continue();
    return;
  }
  const bool stop = Common::ChainHasCode(result, kStopSequence) ||
                    (cyclic_ && Common::ChainHasCode(result, kStopCycle));
  outer_->Completed(stop ? Common::NoError : result);
}

}  // namespace Async
