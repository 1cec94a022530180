// The tail-recursion loop and its processing detachment.
#include "enterprise/common/async/tail_recursion_controller.h"

#include <functional>

namespace Async {
namespace {

// The metronome period asked of the service.
constexpr uint32_t kMetronomePeriod = 60;

}  // namespace

TailRecursionController::ProcessingDetachment::~ProcessingDetachment() {
  controller_->ClearPending(this);
  Stop();
}

bool TailRecursionController::ProcessingDetachment::ShouldFork() { return controller_->IsFree(); }

std::unique_ptr<Work> TailRecursionController::ProcessingDetachment::MakeWork() {
  TailRecursionController* controller = controller_;
  auto run = [controller] { controller->Run(); };
  return std::make_unique<SilentWorkAdaptor<decltype(run)>>(run, controller->KeepAlive());
}

bool TailRecursionController::IsFree() {
  Common::MutexLock lock(mutex_);
  return free_;
}

void TailRecursionController::ClearPending(ProcessingDetachment* detachment) {
  Common::MutexLock lock(mutex_);
  if (pending_ == detachment) pending_ = nullptr;
}

bool TailRecursionController::TryEnter(bool hasRun, ProcessingDetachment* detachment) {
  Common::MutexLock lock(mutex_);
  const uint64_t self = Common::CurrentThreadId();
  if (free_) {
    free_ = false;
    owner_ = self;
    pending_ = detachment;
    return true;
  }
  // The step this loop started has not completed: the thread that completes it runs on.
  if (hasRun && owner_ == self) owner_ = 0;
  return false;
}

bool TailRecursionController::Leave(ProcessingDetachment*& pending) {
  Common::MutexLock lock(mutex_);
  pending = pending_;
  pending_ = nullptr;
  free_ = true;
  return owner_ != Common::CurrentThreadId();
}

void TailRecursionController::Run() {
  bool hasRun = false;
  std::shared_ptr<void> keepAlive;
  for (;;) {
    {
      // Destroyed outside the mutex: stopping its listener waits for a tick that may be
      // asking the controller whether it is free.
      ProcessingDetachment detachment(*this);
      if (!TryEnter(hasRun, &detachment)) break;
      if (!keepAlive) {
        try {
          keepAlive = KeepAlive();
        } catch (...) {
          ProcessingDetachment* pending;
          Leave(pending);
          throw;
        }
      }
      Step();
      ClearPending(&detachment);
    }
    hasRun = true;
  }
  // The owner may go with the keep-alive; nothing of it is touched after this.
  keepAlive.reset();
}

void TailRecursionController::Continue() {
  std::shared_ptr<void> keepAlive = KeepAlive();
  ProcessingDetachment* pending = nullptr;
  if (Leave(pending)) {
    Run();
  } else if (pending) {
    // The owning loop runs the next step once its step call returns; should that call stay
    // busy, the tick forks the loop.
    if (Service* service = GetService()) {
      pending->Start(service->GetMetronomeSource().GetMetronome(kMetronomePeriod));
    }
  }
}

}  // namespace Async
