// The production cycle of a connection's subscription: one ReadSubscription outstanding at a
// time, each started from inside the completion of the one before, its updates or its failure
// handed to a consumer.
//
//   auto cycle = std::make_shared<ProductionCycle>(
//       MakeTransmissionPull(point, dispatcher, subscriberId));
//   cycle->Start();   // the first pull goes out here
//   cycle.reset();    // cancels and waits until the cycle has ended
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/async/action.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/waiting_handler.h"
#include "enterprise/common/dml/client/remote_subscription.h"
#include "platform/parvel/ipc_client_api.h"

namespace Dml::Client {

// One pass of the cycle: executing it starts one ReadSubscription of `subscriber` on `point`
// whose success goes to consumer.Consume and failure to consumer.Fail before the pass's
// handler is completed. `consumer` is borrowed until the cycle has ended.
std::unique_ptr<Async::Action> MakeTransmissionPull(
    const std::shared_ptr<Binding::AccessPoint>& point, Consumer& consumer, uint32_t subscriber);

// Runs a pull action cyclically until a pass fails or the cycle is canceled. The destructor
// blocks until the cycle has ended: it must not run on a thread that completes a pull.
class ProductionCycle : private Async::WaitingHandler {
 public:
  explicit ProductionCycle(std::unique_ptr<Async::Action> action);
  ~ProductionCycle() override;

  // Starts the cyclic run; the first pass starts, and may complete, before this returns. Once.
  void Start();
  // Asks the run to end as canceled; never waits. Any thread.
  void Cancel() { control_.Cancel(); }
  // The consumer whose Consume or Fail the calling thread is inside, for a pull; else null.
  static Consumer* CurrentConsumer();

 private:
  std::unique_ptr<Async::Action> action_;
  bool started_ = false;
  Async::JobControl control_;
};

}  // namespace Dml::Client
