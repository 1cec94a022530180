// The subscription's worker: watching the store, classifying each logged change against the
// pattern, and handing the matching ones to a parked Read.
#include "platform/storrow/store_subscription.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/unit_match.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/failure_guard.h"
#include "platform/storrow/object_diff.h"
#include "platform/storrow/object_record.h"
#include "platform/storrow/store_database.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_schema.h"
#include "xidl/view_update.h"

namespace Storrow {
namespace {

constexpr char kSource[] = "platform/storrow/store_subscription";
// How often a parked Read looks at the store's data version: a look costs microseconds, and a
// change waits half of this on average before it is seen.
constexpr auto kPollInterval = std::chrono::milliseconds(2);
// How often the position and the time are written into the store (and the log pruned).
constexpr auto kRefreshInterval = std::chrono::milliseconds(1000);
// Log rows read at once, and the most updates one Read hands out.
constexpr int64_t kBatchRows = 1000;
// The most encoded bytes read at once, so that large objects do not multiply a batch's memory.
constexpr size_t kBatchBytes = 32 * 1024 * 1024;
// A position that did not move is written this often only, to say the subscription is alive.
constexpr int64_t kAliveIntervalMs = 10000;

using Dml::ViewManagement::ViewUpdate;

// `version` is the prepared kDataVersion, kept for the next look.
int64_t DataVersion(Statement& version) {
  int64_t value = version.Step() ? version.ColumnInt64(0) : 0;
  version.Reset();
  return value;
}

}  // namespace

struct StoreSubscription::State {
  State(std::unique_ptr<StoreDatabase> db, std::unique_ptr<StoreDatabase> reading,
        const Dml::ViewSpec& query, const Por::Construction::UnitFactory& factory, int64_t maxLag)
      : db(std::move(db)),
        reading(std::move(reading)),
        query(query),
        factory(factory),
        maxLag(maxLag) {}

  void Work();
  // Keeps the registration's position and time in the store until the subscription stops or
  // fails, then ends the registration.
  void KeepRegistration();
  // The updates of the changes after `position`, which moves on; throws what ends the
  // subscription.
  void Collect();
  void Classify(const LoggedChange& change);
  void Refresh();
  Common::Error Behind() const {
    return MakeStoreError(
        ERROR_SUBSCRIBER_BEHIND, Common::Msg::StorrowSubscriberBehind,
        {Common::Utf8ToUtf16(db->Location()), DecimalText(static_cast<uint64_t>(maxLag))},
        Common::MakeLineTag(kSource, "Collect", __LINE__));
  }
  Common::Error Lost() const {
    return MakeStoreError(ERROR_CHANGES_LOST, Common::Msg::StorrowChangesLost,
                          {Common::Utf8ToUtf16(db->Location()),
                           DecimalText(static_cast<uint64_t>(kGoneAfterMs / 1000))},
                          Common::MakeLineTag(kSource, "Collect", __LINE__));
  }

  // Writing waits for every other writer of the store, so it has a connection and a thread of
  // its own: a busy store delays the registration's refresh, never a delivery.
  const std::unique_ptr<StoreDatabase> db;       // the registration's; its thread's once started
  const std::unique_ptr<StoreDatabase> reading;  // the worker's: the data version and the log
  const Dml::ViewSpec query;
  const Por::Construction::UnitFactory& factory;
  const int64_t maxLag;
  int64_t id = 0;                        // the registration's row
  std::atomic<int64_t> readPosition{0};  // the worker's position, for the refresh

  std::mutex mutex;  // guards the fields up to `stopping`
  std::condition_variable wake;
  std::condition_variable tick;               // wakes the registration's thread
  Dml::SubscriptionReader* reader = nullptr;  // of the parked Read
  Async::ActionHandler* handler = nullptr;    // of the parked Read; taken once
  uint64_t readNumber = 0;                    // of the last Read started
  bool inRead = false;                        // a Read is parked or being delivered
  bool failed = false;
  Common::Error failure = Common::NoError;
  bool released = false;  // the registration has ended after the failure
  bool stopping = false;

  // The worker's own.
  int64_t position = 0;
  std::vector<ViewUpdate> pending;  // collected, not handed out yet

  // The registration thread's own.
  int64_t writtenPosition = -1;  // what the last refresh wrote, and when
  int64_t writtenAt = 0;
};

namespace {

// The job of one Read: canceling it completes the Read when it is still parked.
class ReadJob : public Async::BaseJob {
 public:
  ReadJob(std::weak_ptr<StoreSubscription::State> state, uint64_t number)
      : state_(std::move(state)), number_(number) {}

  void Cancel() override {
    std::shared_ptr<StoreSubscription::State> state = state_.lock();
    if (!state) return;
    Async::ActionHandler* handler = nullptr;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->handler == nullptr || state->readNumber != number_) return;
      handler = state->handler;
      state->handler = nullptr;
      state->reader = nullptr;
      state->inRead = false;
    }
    handler->Completed(Async::MakeCanceledError(Common::MakeLineTag(kSource, "Cancel", __LINE__)));
  }

 private:
  std::weak_ptr<StoreSubscription::State> state_;
  uint64_t number_;
};

}  // namespace

StoreSubscription::StoreSubscription(const std::string& location, const Dml::ViewSpec& query,
                                     const Por::Construction::UnitFactory& factory) {
  int64_t maxLag = ReadMaxLagSetting();
  std::unique_ptr<StoreDatabase> db;
  try {
    db = StoreDatabase::Open(location, OpenMode::ReadWrite);
  } catch (const Common::Error& cause) {
    if (cause.GetCode() != ERROR_STORE_READ_ONLY && cause.GetCode() != ERROR_STORE_CANNOT_OPEN) {
      throw;
    }
    Common::Error error = MakeStoreError(
        ERROR_SUBSCRIPTION_NEEDS_WRITING, Common::Msg::StorrowSubscriptionNeedsWriting,
        {Common::Utf8ToUtf16(location)},
        Common::MakeLineTag(kSource, "StoreSubscription", __LINE__));
    throw error.SetCause(cause);
  }
  // Opened as the first one was, so that whatever the location says holds for both; it only reads.
  std::unique_ptr<StoreDatabase> reading = StoreDatabase::Open(location, OpenMode::ReadWrite);
  state_ = std::make_shared<State>(std::move(db), std::move(reading), query, factory, maxLag);
  state_->position = LastChange(*state_->db);
  state_->readPosition = state_->position;
  state_->id = RegisterSubscriber(*state_->db, state_->position, NowMs());
}

StoreSubscription::~StoreSubscription() {
  Async::ActionHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    handler = state_->handler;
    state_->handler = nullptr;
    state_->reader = nullptr;
  }
  state_->wake.notify_all();
  state_->tick.notify_all();
  if (!worker_.joinable()) {
    // Never started: the registration is ended here; failing to, it goes stale and is dropped.
    Storrow::CatchAll(Common::MakeLineTag(kSource, "~StoreSubscription", __LINE__),
                      [&] { RemoveSubscriber(*state_->db, state_->id); });
  } else if (worker_.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own delivery: both threads end by themselves afterwards.
    worker_.detach();
    registration_.detach();
  } else {
    worker_.join();
    registration_.join();
  }
  if (handler != nullptr) {
    handler->Completed(
        Async::MakeCanceledError(Common::MakeLineTag(kSource, "~StoreSubscription", __LINE__)));
  }
}

void StoreSubscription::Start(int64_t position) {
  if (position > state_->position) state_->position = position;
  state_->readPosition = state_->position;
  worker_ = std::thread([state = state_] { state->Work(); });
  registration_ = std::thread([state = state_] { state->KeepRegistration(); });
}

std::shared_ptr<Async::Job> StoreSubscription::Read(Dml::SubscriptionReader& reader,
                                                    Async::ActionHandler& handler) {
  uint64_t number = 0;
  Common::Error refusal = Common::NoError;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->inRead) {
      refusal = MakeStoreError(ERROR_READ_IN_PROGRESS, Common::Msg::StorrowReadInProgress, {},
                               Common::MakeLineTag(kSource, "Read", __LINE__));
    } else if (state_->failed) {
      refusal = state_->failure;
    } else {
      state_->inRead = true;
      state_->reader = &reader;
      state_->handler = &handler;
      number = ++state_->readNumber;
    }
  }
  if (refusal.GetCode() != 0) return Async::CompleteImmediately(handler, refusal);
  state_->wake.notify_all();
  return std::make_shared<ReadJob>(state_, number);
}

void StoreSubscription::State::Classify(const LoggedChange& change) {
  const Por::View::Unit& pattern = *query.Pattern;
  std::shared_ptr<const Por::View::Unit> before;
  std::shared_ptr<const Por::View::Unit> after;
  if (change.before) {
    before =
        DecodeObject(change.before->data(), change.before->size(), change.seq, *reading, factory);
  }
  if (change.after) {
    after = DecodeObject(change.after->data(), change.after->size(), change.seq, *reading, factory);
  }
  bool was = before && Por::Util::MatchPattern(*before, pattern);
  bool is = after && Por::Util::MatchPattern(*after, pattern);
  ViewUpdate update;
  if (!was && is) {
    update.Type = ViewUpdate::kCreated;
    update.Key = after;
  } else if (was && !is) {
    update.Type = ViewUpdate::kDeleted;
    update.Key = Por::Util::CopyUnit(Dml::GetObjectKey(*before), factory);
  } else if (was && is) {
    if (*change.before == *change.after) return;
    update.Type = ViewUpdate::kUpdated;
    update.Key = Por::Util::CopyUnit(Dml::GetObjectKey(*after), factory);
    update.PackedUpdate = MakeObjectDiff(*before, *after, factory);
  } else {
    return;
  }
  pending.push_back(std::move(update));
}

void StoreSubscription::State::Collect() {
  int64_t last = LastChange(*reading);
  if (last - position > maxLag) throw Behind();
  while (pending.empty() && position < last) {
    std::vector<LoggedChange> changes = ReadChanges(*reading, position, kBatchRows, kBatchBytes);
    // Numbers are never reused and a live registration keeps every change after its position,
    // so a missing one was pruned: this subscription had been taken for gone.
    if (changes.empty() || changes.front().seq != position + 1) throw Lost();
    for (const LoggedChange& change : changes) {
      Classify(change);
      position = change.seq;
    }
  }
  readPosition = position;
}

void StoreSubscription::State::Refresh() {
  const int64_t position = readPosition;
  int64_t now = NowMs();
  if (position == writtenPosition && now - writtenAt < kAliveIntervalMs) return;
  bool found = RefreshSubscriber(*db, id, position, now);
  writtenPosition = position;
  writtenAt = now;
  if (found) return;
  // Taken for gone while it was not heard from: it may go on only when nothing was pruned since.
  id = RegisterSubscriber(*db, position, now);
  int64_t last = LastChange(*db);
  if (last == position) return;
  std::vector<LoggedChange> next = ReadChanges(*db, position, 1, kBatchBytes);
  if (next.empty() || next.front().seq != position + 1) throw Lost();
}

void StoreSubscription::State::Work() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextCheck = Clock::now() + kRefreshInterval;
  int64_t seenVersion = -1;
  std::unique_ptr<Statement> versionLook;  // finalized before the worker ends
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    bool parked = handler != nullptr && !failed;
    if (!(parked && !pending.empty())) {
      wake.wait_for(lock, parked ? kPollInterval : kRefreshInterval);
      if (stopping) break;
      parked = handler != nullptr && !failed;
    }
    lock.unlock();
    Common::Error error = Common::NoError;
    if (!failed) {
      error = CatchAll(Common::MakeLineTag(kSource, "Work", __LINE__), [&] {
        if (Clock::now() >= nextCheck) {
          nextCheck = Clock::now() + kRefreshInterval;
          if (LastChange(*reading) - position > maxLag) throw Behind();
        }
        if (parked && pending.empty()) {
          if (!versionLook) {
            versionLook = std::make_unique<Statement>(
                *reading, Sql::kDataVersion, Common::MakeLineTag(kSource, "Work", __LINE__));
          }
          int64_t version = DataVersion(*versionLook);
          if (version != seenVersion) {
            seenVersion = version;
            Collect();
            // More may be left beyond the batch: look again without waiting for a new commit.
            if (!pending.empty()) seenVersion = -1;
          }
        }
      });
    }
    lock.lock();
    if (error.GetCode() != 0 && !failed) {
      failed = true;
      failure = error;
      // What it has not read need not be kept for it any more.
      tick.notify_all();
    }
    if (failed) pending.clear();
    // A failure is told once the registration is gone, so that the log is let go by then.
    if (handler == nullptr || (!failed && pending.empty()) || (failed && !released)) continue;
    Dml::SubscriptionReader* target = reader;
    Async::ActionHandler* done = handler;
    handler = nullptr;
    reader = nullptr;
    std::vector<ViewUpdate> batch;
    batch.swap(pending);
    Common::Error result = failed ? failure : Common::NoError;
    lock.unlock();
    if (!batch.empty()) {
      Common::Error delivery = CatchAll(Common::MakeLineTag(kSource, "Work", __LINE__),
                                        [&] { Dml::DeliverUpdates(batch, *target); });
      if (delivery.GetCode() != 0) result = delivery;
    }
    batch.clear();
    lock.lock();
    inRead = false;
    lock.unlock();
    // The handler may start the next Read or destroy the subscription.
    done->Completed(result);
    lock.lock();
  }
}

void StoreSubscription::State::KeepRegistration() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping && !failed) {
    tick.wait_for(lock, kRefreshInterval, [this] { return stopping || failed; });
    if (stopping || failed) break;
    lock.unlock();
    Common::Error error = CatchAll(Common::MakeLineTag(kSource, "KeepRegistration", __LINE__), [&] {
      try {
        Refresh();
      } catch (const Common::Error& busy) {
        // A writer holding the store only delays the refresh; the next one follows.
        if (busy.GetCode() != ERROR_STORE_BUSY) throw;
      }
    });
    lock.lock();
    if (error.GetCode() != 0 && !failed) {
      failed = true;
      failure = error;
    }
  }
  lock.unlock();
  CatchAll(Common::MakeLineTag(kSource, "KeepRegistration", __LINE__),
           [&] { RemoveSubscriber(*db, id); });
  lock.lock();
  released = true;
  wake.notify_all();
}

}  // namespace Storrow
