// A live view of a store: a subscription that reads the store's change log after its snapshot
// and hands each matching change to its reader, whichever process wrote it.
//
//   // On the post office's worker, inside the read transaction of the snapshot:
//   auto subscription = std::make_unique<StoreSubscription>(location, query, factory);
//   int64_t position = LastChange(db);  // ... deliver the snapshot ...
//   subscription->Start(position);
//   subscription->Read(reader, handler);  // completes once changes have arrived
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "xidl/view_spec.h"

namespace Storrow {

// Owns a connection of its own for writing and a thread that keeps its reading position in the
// store (so that writers of any process prune only what it has read), and a connection for
// reading with a worker thread that watches the store cheaply (SQLite's data version) while a
// Read is parked. Borrows the factory, which outlives it.
// Read and the jobs' Cancel may be called from any thread; it may be destroyed from any thread,
// its own Read handler included.
class StoreSubscription : public Dml::Subscription {
 public:
  // Opens `location` for writing and registers at the log's end. Throws
  // ERROR_SUBSCRIPTION_NEEDS_WRITING (SQLite's or the store's reason as its cause) for a store that
  // cannot be written here, ERROR_BAD_SETTING, and the errors of opening.
  StoreSubscription(const std::string& location, const Dml::ViewSpec& query,
                    const Por::Construction::UnitFactory& factory);
  // Completes a parked Read as canceled, waits for a delivery in progress (unless called from
  // inside it) and ends the registration.
  ~StoreSubscription() override;

  // Delivers the changes after `position`, the last change the snapshot saw; at least the
  // registration's position. Called once, before the first Read.
  void Start(int64_t position);

  // Parks until changes that match arrive, then delivers them in order (at most a bounded batch
  // per Read; the rest follows with the next Read at once) on the worker thread and completes the
  // handler with success. Never completes inline with nothing. A Read while another has not
  // completed is refused at once with ERROR_READ_IN_PROGRESS and leaves that one parked. A
  // subscription that fell behind (ERROR_SUBSCRIBER_BEHIND, ERROR_CHANGES_LOST) or hit a store
  // failure completes this and every later Read with that failure. The job's Cancel completes a
  // parked Read exactly once with the canceled error.
  std::shared_ptr<Async::Job> Read(Dml::SubscriptionReader& reader,
                                   Async::ActionHandler& handler) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread worker_;        // started by Start
  std::thread registration_;  // started by Start
};

}  // namespace Storrow
