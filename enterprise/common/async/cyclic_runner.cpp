// The cyclic runner.
#include "enterprise/common/async/cyclic_runner.h"

#include "core/common/catalogue.h"
#include "enterprise/common/async/error.h"

namespace Async {
namespace {

constexpr char kSource[] = "enterprise/common/async/cyclic_runner";

}  // namespace

namespace CyclicRunnerImpl {

CyclicRunner::CyclicRunner(std::shared_ptr<Action> action, ActionHandler& outer)
    : action_(std::move(action)), outer_(&outer) {}

EntityDescription CyclicRunner::Describe() const {
  return EntityDescription(Common::MakeLineTag(kSource, "Describe", 65),
                           Common::LookupMessage(Common::Msg::AsyncCyclicJob));
}

void CyclicRunner::Cancel() { control_.Cancel(); }

void CyclicRunner::Pass() {
  if (requested_.fetch_add(1) != 0) return;
  // The last pass may end the run and its holder let go: the runner goes when the loop has.
  const std::shared_ptr<CyclicRunner> self = weak_from_this().lock();
  do {
    control_.Perform(*action_, this, this);
  } while (requested_.fetch_sub(1) != 1);
}

void CyclicRunner::Completed(const Common::Error& result) {
  if (IsSuccess(result)) {
    Pass();
    return;
  }
  // The holder may release the runner as soon as the outer handler has its result.
  outer_->Completed(result);
}

std::shared_ptr<Job> Start(std::shared_ptr<Action> action, ActionHandler& outer) {
  auto runner = std::make_shared<CyclicRunner>(std::move(action), outer);
  runner->Pass();
  return runner;
}

}  // namespace CyclicRunnerImpl

std::shared_ptr<Job> Detail::CyclicRunAction::Execute(ActionHandler& handler) {
  return CyclicRunnerImpl::Start(action_, handler);
}

std::shared_ptr<Job> RunCyclically(std::unique_ptr<Action> action, ActionHandler& outer) {
  return CyclicRunnerImpl::Start(std::shared_ptr<Action>(std::move(action)), outer);
}

std::unique_ptr<Action> MakeCyclicAction(std::unique_ptr<Action> action) {
  return std::make_unique<Detail::CyclicRunAction>(std::shared_ptr<Action>(std::move(action)));
}

}  // namespace Async
