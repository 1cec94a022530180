// The subscription's work on the watcher's threads: reading the log when its store's watch says
// it grew, classifying each logged change against the pattern, handing the matching ones to a
// parked Read, and its part of the store's registration rounds.
#include "platform/storrow/store_subscription.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <thread>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/plain_mutex.h"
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
// The most log rows, and the most updates, one Read hands out.
constexpr int64_t kBatchRows = 1000;
// The most encoded bytes of one Read's rows, so that large objects do not multiply its memory.
constexpr size_t kBatchBytes = 32 * 1024 * 1024;
// The most encoded bytes read in one go, so that a canceled Read stops soon also among large rows.
constexpr size_t kReadBytes = 1024 * 1024;
// The number of a Read that every Read is taken to be canceled at: the subscription is ending.
constexpr uint64_t kAllReads = UINT64_MAX;
// Rounds of one run before it queues itself anew behind the other subscriptions' work.
constexpr int kRoundsPerRun = 4;

using Dml::ViewManagement::ViewUpdate;

}  // namespace

// Runs are queued on the watcher's delivery threads, at most one at a time per subscription; the
// store's watch, the registration rounds, Read and the destructor ask for one.
class StoreSubscription::State : public StoreListener,
                                 public std::enable_shared_from_this<StoreSubscription::State> {
 public:
  State(StoreWatcher& watcher, std::shared_ptr<StoreWatch> watch,
        std::unique_ptr<StoreDatabase> reading, const Dml::ViewSpec& query,
        const Por::Construction::UnitFactory& factory, int64_t maxLag)
      : watcher(watcher),
        watch(std::move(watch)),
        reading(std::move(reading)),
        query(query),
        factory(factory),
        maxLag(maxLag) {}

  void StoreChanged(int64_t last) override EXCLUDES(mutex) {
    Common::PlainLock lock(mutex);
    if (stopping || failed || !started) return;
    const int64_t at = position.load();
    // One that is not reading is only looked at for falling behind.
    if ((handler != nullptr && last > at) || last - at > maxLag) KickLocked();
  }

  void StoreFailed(const Common::Error& reason) override { Fail(reason); }

  bool RegistrationDue(int64_t nowMs) override EXCLUDES(mutex) {
    {
      Common::PlainLock lock(mutex);
      if (stopping || removing) return false;
    }
    return position.load() != writtenPosition || nowMs - writtenAt >= AliveMs();
  }

  void KeepRegistration(StoreDatabase& db, int64_t nowMs) override EXCLUDES(mutex) {
    keptPosition = position.load();
    keptAt = nowMs;
    lostFound = false;
    int64_t current = 0;
    {
      Common::PlainLock lock(mutex);
      current = id;
    }
    if (UpdateSubscriber(db, current, keptPosition, nowMs)) return;
    // Taken for gone while it was not heard from: it may go on only when nothing was pruned since.
    if (LastChange(db) != keptPosition) {
      std::vector<LoggedChange> next = ReadChanges(db, keptPosition, 1, kBatchBytes);
      if (next.empty() || next.front().seq != keptPosition + 1) {
        lostFound = true;
        return;
      }
    }
    // Under the lock, so that a destructor meanwhile ends the new row and not the old one.
    Common::PlainLock lock(mutex);
    if (stopping || removing) return;
    previousId = id;
    id = InsertSubscriber(db, keptPosition, nowMs);
  }

  void RegistrationKept(const Common::Error& result) override EXCLUDES(mutex) {
    if (result.GetCode() == 0) {
      writtenPosition = keptPosition;
      writtenAt = keptAt;
      if (lostFound) Fail(Lost());
    } else {
      if (previousId != 0) {
        // Rolled back: the new row never was.
        Common::PlainLock lock(mutex);
        id = previousId;
      }
      // A writer holding the store only delays the refresh; the next round follows.
      if (result.GetCode() != ERROR_STORE_BUSY) Fail(result);
    }
    previousId = 0;
    lostFound = false;
  }

  // Queues a run unless one is queued or running; that one then runs again.
  void KickLocked() REQUIRES(mutex) {
    if (scheduled) {
      again = true;
      return;
    }
    scheduled = true;
    watcher.Post([self = shared_from_this()] { self->Run(); });
  }

  void Fail(const Common::Error& error) EXCLUDES(mutex) {
    Common::PlainLock lock(mutex);
    if (failed || stopping) return;
    failed = true;
    failure = error;
    KickLocked();
  }

  // A delivery thread: reads, delivers and fails as the state asks, a few rounds at most.
  void Run() EXCLUDES(mutex);
  // One batch of the changes after `position`, which moves on, into `pending`, for Read `number`:
  // ends early, after the change in hand, once that Read is canceled. Throws what ends the
  // subscription.
  void Collect(uint64_t number) EXCLUDES(mutex);
  // Hands the updates of `batch` to the reader of Read `number` in order and stops once that
  // Read is canceled; the updates not handed out go back to `pending`. Returns the Read's result.
  Common::Error Deliver(std::vector<ViewUpdate>& batch, Dml::SubscriptionReader& target,
                        uint64_t number) EXCLUDES(mutex);
  // Whether Read `number` has been canceled, or the subscription is ending. Any thread.
  bool Canceled(uint64_t number) const { return canceled.load() >= number; }
  // Marks Read `number` (kAllReads: every Read) canceled for the run that serves it.
  void CancelLocked(uint64_t number) REQUIRES(mutex) {
    if (number > canceled.load()) canceled = number;
  }
  void Classify(const LoggedChange& change);

  int64_t AliveMs() const { return watcher.AliveInterval().count(); }
  Common::Error Behind() const {
    return MakeStoreError(
        ERROR_SUBSCRIBER_BEHIND, Common::Msg::StorrowSubscriberBehind,
        {Common::Utf8ToUtf16(reading->Location()), DecimalText(static_cast<uint64_t>(maxLag))},
        Common::MakeLineTag(kSource, "Collect", __LINE__));
  }
  Common::Error Lost() const {
    return MakeStoreError(ERROR_CHANGES_LOST, Common::Msg::StorrowChangesLost,
                          {Common::Utf8ToUtf16(reading->Location()),
                           DecimalText(static_cast<uint64_t>(watcher.GoneAfterMs() / 1000))},
                          Common::MakeLineTag(kSource, "Collect", __LINE__));
  }

  StoreWatcher& watcher;
  const std::shared_ptr<StoreWatch> watch;
  // The runs' (one at a time, see `runner`), and the destructor's once none runs any more.
  const std::unique_ptr<StoreDatabase> reading;
  const Dml::ViewSpec query;
  const Por::Construction::UnitFactory& factory;
  const int64_t maxLag;
  // The last change read; moved by the runs (one at a time), read by the writing thread and by
  // Read without the lock.
  std::atomic<int64_t> position{0};
  // The number of the last Read canceled (kAllReads once ending); raised under `mutex`, read by
  // the runs without it, between one change and the next.
  std::atomic<uint64_t> canceled{0};

  Common::PlainMutex mutex;
  Common::CondVar idle;  // a run has ended
  // Of the parked Read.
  Dml::SubscriptionReader* reader GUARDED_BY(mutex) = nullptr;
  // Of the parked Read; taken once.
  Async::ActionHandler* handler GUARDED_BY(mutex) = nullptr;
  // Of the last Read started.
  uint64_t readNumber GUARDED_BY(mutex) = 0;
  // A Read is parked or being delivered.
  bool inRead GUARDED_BY(mutex) = false;
  bool started GUARDED_BY(mutex) = false;
  bool failed GUARDED_BY(mutex) = false;
  Common::Error failure GUARDED_BY(mutex) = Common::NoError;
  // The registration's end was asked for (once).
  bool removing GUARDED_BY(mutex) = false;
  // It has ended after the failure: the failure may be told.
  bool released GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;
  // A run is queued or running.
  bool scheduled GUARDED_BY(mutex) = false;
  // The run in progress runs another round.
  bool again GUARDED_BY(mutex) = false;
  // The thread of the run in progress.
  std::thread::id runner GUARDED_BY(mutex);
  // The registration's row.
  int64_t id GUARDED_BY(mutex) = 0;
  // `pending` holds updates.
  bool holding GUARDED_BY(mutex) = false;

  // The runs' own.
  std::vector<ViewUpdate> pending;  // collected, not handed out yet
  bool moreRows = false;            // the log goes on beyond the last batch

  // The writing thread's own.
  int64_t writtenPosition = -1;  // what the last refresh wrote, and when
  int64_t writtenAt = 0;
  int64_t keptPosition = 0;  // what the round in progress writes, and when
  int64_t keptAt = 0;
  int64_t previousId = 0;  // the row before a registration anew in the round in progress
  bool lostFound = false;  // the round found changes it needed pruned
};

namespace {

// The job of one Read: canceling it completes the Read at once when it is still parked, and stops
// one in progress after the change in hand, which then completes on its delivery thread.
class ReadJob : public Async::BaseJob {
 public:
  ReadJob(std::weak_ptr<StoreSubscription::State> state, uint64_t number)
      : state_(std::move(state)), number_(number) {}

  void Cancel() override {
    std::shared_ptr<StoreSubscription::State> state = state_.lock();
    if (!state) return;
    Async::ActionHandler* handler = nullptr;
    {
      Common::PlainLock lock(state->mutex);
      if (!state->inRead || state->readNumber != number_) return;  // completed already
      state->CancelLocked(number_);
      if (state->handler == nullptr) return;  // being delivered: the run completes it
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
                                     const Por::Construction::UnitFactory& factory,
                                     StoreWatcher& watcher) {
  int64_t maxLag = ReadMaxLagSetting();
  std::unique_ptr<StoreDatabase> reading;
  try {
    reading = StoreDatabase::Open(location, OpenMode::ReadWrite);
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
  std::shared_ptr<StoreWatch> watch = watcher.Watch(location);
  state_ = std::make_shared<State>(watcher, std::move(watch), std::move(reading), query, factory,
                                   maxLag);
  const int64_t position = LastChange(*state_->reading);
  state_->position = position;
  const int64_t id = RegisterSubscriber(*state_->reading, position, NowMs());
  {
    Common::PlainLock lock(state_->mutex);  // not shared yet: never waits
    state_->id = id;
  }
  // Kept registered from here on, also while the snapshot is delivered.
  state_->watch->Add(state_);
}

StoreSubscription::~StoreSubscription() {
  State& state = *state_;
  Async::ActionHandler* handler = nullptr;
  bool removeHere = false;
  int64_t id = 0;
  {
    Common::PlainLock lock(state.mutex);
    state.stopping = true;
    // A run in progress stops after the change in hand.
    state.CancelLocked(kAllReads);
    handler = state.handler;
    state.handler = nullptr;
    state.reader = nullptr;
    // Destroyed from its own delivery, the run ends the registration once the delivery returns.
    if (state.runner != std::this_thread::get_id()) {
      // Claimed before the wait, so that a run ending meanwhile leaves the removal to this thread.
      removeHere = !state.removing;
      state.removing = true;
      state.idle.Wait(lock,
                      [&]() REQUIRES(state.mutex) { return state.runner == std::thread::id(); });
      id = state.id;
    }
  }
  state.watch->Remove(&state);
  if (removeHere) {
    // Failing to, it goes stale and is dropped.
    CatchAll(Common::MakeLineTag(kSource, "~StoreSubscription", __LINE__),
             [&] { RemoveSubscriber(*state.reading, id, state.watcher.GoneAfterMs()); });
  }
  if (handler != nullptr) {
    handler->Completed(
        Async::MakeCanceledError(Common::MakeLineTag(kSource, "~StoreSubscription", __LINE__)));
  }
}

void StoreSubscription::Start(int64_t position) {
  Common::PlainLock lock(state_->mutex);
  if (position > state_->position) state_->position = position;
  state_->started = true;
  // A failure that came meanwhile, or the lag, is looked at now.
  state_->KickLocked();
}

std::shared_ptr<Async::Job> StoreSubscription::Read(Dml::SubscriptionReader& reader,
                                                    Async::ActionHandler& handler) {
  uint64_t number = 0;
  Common::Error refusal = Common::NoError;
  {
    Common::PlainLock lock(state_->mutex);
    if (state_->inRead) {
      refusal = MakeStoreError(ERROR_READ_IN_PROGRESS, Common::Msg::StorrowReadInProgress, {},
                               Common::MakeLineTag(kSource, "Read", __LINE__));
    } else if (state_->failed && state_->released) {
      refusal = state_->failure;
    } else {
      state_->inRead = true;
      state_->reader = &reader;
      state_->handler = &handler;
      number = ++state_->readNumber;
      // Only what the watch has seen already needs a look now; what it sees later comes with
      // StoreChanged, which finds this Read parked.
      if (state_->failed || state_->holding ||
          state_->watch->LastSeen() > state_->position.load()) {
        state_->KickLocked();
      }
    }
  }
  if (refusal.GetCode() != 0) return Async::CompleteImmediately(handler, refusal);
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

void StoreSubscription::State::Collect(uint64_t number) {
  const int64_t last = LastChange(*reading);
  int64_t at = position.load();
  if (last - at > maxLag) throw Behind();
  int64_t rows = 0;
  size_t bytes = 0;
  // A few rows at a time: a canceled Read leaves the rest unread and its position after the last
  // change classified.
  while (at < last && rows < kBatchRows && bytes < kBatchBytes && !Canceled(number)) {
    std::vector<LoggedChange> changes =
        ReadChanges(*reading, at, kBatchRows - rows, std::min(kReadBytes, kBatchBytes - bytes));
    // Numbers are never reused and a live registration keeps every change after its position,
    // so a missing one was pruned: this subscription had been taken for gone.
    if (changes.empty() || changes.front().seq != at + 1) throw Lost();
    for (LoggedChange& change : changes) {
      if (Canceled(number)) break;
      Classify(change);
      at = change.seq;
      position = at;
      ++rows;
      bytes +=
          (change.before ? change.before->size() : 0) + (change.after ? change.after->size() : 0);
      change = LoggedChange();  // its encodings are not needed any more
    }
  }
  moreRows = at < last;
}

Common::Error StoreSubscription::State::Deliver(std::vector<ViewUpdate>& batch,
                                                Dml::SubscriptionReader& target, uint64_t number) {
  size_t handed = 0;
  // One at a time, so that each is let go once delivered.
  std::vector<ViewUpdate> one(1);
  const Common::Error failure = CatchAll(Common::MakeLineTag(kSource, "Deliver", __LINE__), [&] {
    for (; handed < batch.size() && !Canceled(number);) {
      one.front() = std::move(batch[handed++]);
      Dml::DeliverUpdates(one, target);
      one.front() = ViewUpdate();
    }
  });
  if (handed < batch.size()) {
    // Its changes are read already: the next Read hands them out first.
    pending.assign(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(handed)),
                   std::make_move_iterator(batch.end()));
  }
  batch.clear();
  if (failure.GetCode() != 0) return failure;
  // What was delivered counts as read, also when the Read was canceled meanwhile.
  if (handed == 0) {
    return Async::MakeCanceledError(Common::MakeLineTag(kSource, "Deliver", __LINE__));
  }
  return Common::NoError;
}

void StoreSubscription::State::Run() {
  Common::PlainLock lock(mutex);
  runner = std::this_thread::get_id();
  bool requeue = false;
  for (int round = 0; round < kRoundsPerRun && !stopping; ++round) {
    again = false;
    const bool parked = handler != nullptr;
    const uint64_t number = readNumber;  // the parked Read's, when there is one
    if (!failed && started && (parked ? pending.empty() : true)) {
      lock.Unlock();
      const Common::Error error = CatchAll(Common::MakeLineTag(kSource, "Run", __LINE__), [&] {
        if (parked) {
          Collect(number);
        } else if (LastChange(*reading) - position.load() > maxLag) {
          throw Behind();
        }
      });
      lock.Lock();
      holding = !pending.empty();
      if (error.GetCode() != 0 && !failed) {
        failed = true;
        failure = error;
      }
    }
    if (failed && !removing && !stopping) {
      pending.clear();
      holding = false;
      // A failure is told once the registration is gone, so that the log is let go by then.
      removing = true;
      watcher.PostRemoval(watch, id, [self = shared_from_this()] {
        Common::PlainLock lock(self->mutex);
        self->released = true;
        self->KickLocked();
      });
    }
    const bool deliver = handler != nullptr && (failed ? released : !pending.empty());
    if (deliver) {
      Dml::SubscriptionReader* target = reader;
      Async::ActionHandler* done = handler;
      // The parked Read is the last one started; the next is refused until this one completes.
      const uint64_t delivering = readNumber;
      handler = nullptr;
      reader = nullptr;
      std::vector<ViewUpdate> batch;
      batch.swap(pending);
      holding = false;
      Common::Error result = failed ? failure : Common::NoError;
      lock.Unlock();
      if (!batch.empty()) result = Deliver(batch, *target, delivering);
      lock.Lock();
      holding = !pending.empty();
      inRead = false;
      lock.Unlock();
      // The handler may start the next Read (which asks for another round) or destroy the
      // subscription.
      done->Completed(result);
      lock.Lock();
    } else if (handler != nullptr && !failed && moreRows) {
      again = true;  // nothing matched in this batch: read on
    }
    if (!again) break;
    requeue = round + 1 == kRoundsPerRun;
  }
  runner = std::thread::id();
  const bool removeNow = stopping && !removing;
  if (removeNow) removing = true;
  if (requeue && !stopping) {
    watcher.Post([self = shared_from_this()] { self->Run(); });
  } else {
    scheduled = false;
  }
  const int64_t registration = id;
  idle.NotifyAll();
  lock.Unlock();
  if (removeNow) watcher.PostRemoval(watch, registration, {});
}

}  // namespace Storrow
