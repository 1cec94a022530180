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

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/storrow/store_watcher.h"
#include "xidl/view_spec.h"

namespace Storrow {

// Owns a connection of its own that reads the log (and registered it), and shares its store's
// watch with the other subscriptions of the store file: a parked Read is woken when the watch sees
// the log grow, and the watcher's threads do the reading, the delivery and the keeping of the
// registration (so that writers of any process prune only what it has read); no thread is its
// own. Borrows the factory, which outlives it, and the watcher, which outlives every
// subscription it serves. Read and the jobs' Cancel may be called from any thread; it may be
// destroyed from any thread, its own Read handler included.
class StoreSubscription : public Dml::Subscription {
 public:
  // Opens `location` for writing and registers at the log's end. Throws
  // ERROR_SUBSCRIPTION_NEEDS_WRITING (SQLite's or the store's reason as its cause) for a store that
  // cannot be written here, ERROR_BAD_SETTING, ERROR_STORE_REPLACED for a file gone meanwhile,
  // and the errors of opening.
  StoreSubscription(const std::string& location, const Dml::ViewSpec& query,
                    const Por::Construction::UnitFactory& factory,
                    StoreWatcher& watcher = StoreWatcher::Process());
  // Completes a parked Read as canceled, stops a Read in progress after the change in hand and
  // waits for it to complete (unless called from inside its delivery), and ends the registration
  // (after that delivery, when called from inside it).
  ~StoreSubscription() override;

  // Delivers the changes after `position`, the last change the snapshot saw; at least the
  // registration's position. Called once, before the first Read.
  void Start(int64_t position);

  // Parks until changes that match arrive, then delivers them in order (at most a bounded batch
  // per Read; the rest follows with the next Read at once) on a delivery thread and completes the
  // handler with success. Never completes inline with nothing. A Read while another has not
  // completed is refused at once with ERROR_READ_IN_PROGRESS and leaves that one parked. A
  // subscription that fell behind (ERROR_SUBSCRIBER_BEHIND, ERROR_CHANGES_LOST), whose store file
  // was replaced or removed (ERROR_STORE_REPLACED) or that hit a store failure completes this and
  // every later Read with that failure. The job's Cancel completes a parked Read at once with the
  // canceled error; a Read whose changes are being read or delivered stops after the change in
  // hand and completes on its delivery thread, with success when it delivered any (the reader
  // keeps them) and the canceled error otherwise. Either way it completes exactly once, and the
  // next Read goes on right after the last change delivered.
  std::shared_ptr<Async::Job> Read(Dml::SubscriptionReader& reader,
                                   Async::ActionHandler& handler) override;

  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace Storrow
