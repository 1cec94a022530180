// The store's change log: reading the changes after a position, the subscriptions that read it,
// and pruning what every one of them has read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/storrow/store_database.h"

namespace Storrow {

// The setting that bounds how many changes a subscription may fall behind, and its default.
inline constexpr char kMaxLagSetting[] = "TARNWICK_STORE_SUBSCRIPTION_MAX_LAG";
inline constexpr int64_t kDefaultMaxLag = 100000;
inline constexpr int64_t kMaxMaxLag = 100000000;
// A subscription not heard from for this long counts as gone (its process died); the changes
// only it still needed are pruned. Time during which a writer held the store does not count.
inline constexpr int64_t kGoneAfterMs = 60000;

// The value of kMaxLagSetting (ERROR_BAD_SETTING outside 1 to kMaxMaxLag). Any thread.
int64_t ReadMaxLagSetting();
// Milliseconds since the epoch, the time base that every process of a host shares.
int64_t NowMs();

// One logged change; a missing encoding means the object did not exist on that side.
struct LoggedChange {
  int64_t seq = 0;
  std::optional<std::vector<uint8_t>> before;
  std::optional<std::vector<uint8_t>> after;
};

// The number of the last change ever logged (0 before the first). Caller's connection.
int64_t LastChange(StoreDatabase& db);
// The changes after `position`, in order: at most `limit` of them, and no more once their
// encodings reach `maxBytes` (at least one). Caller's connection.
std::vector<LoggedChange> ReadChanges(StoreDatabase& db, int64_t position, int64_t limit,
                                      size_t maxBytes);

// Inside the caller's write transaction, which has held the store's lock since `lockedAtMs`: no
// subscription can be heard from while a writer holds the lock, so that time is first credited to
// every registration (never beyond now); then the subscriptions not heard from for `goneAfterMs`
// go, then the changes that every remaining one has read (all of them when none remains). A
// store of version 1 has no log and is left alone.
void PruneChangeLog(StoreDatabase& db, int64_t lockedAtMs, int64_t goneAfterMs = kGoneAfterMs);

// A new row of the subscriptions table at `position`, in a short write transaction of its own
// (the errors of Transaction); its id. Caller's connection.
int64_t RegisterSubscriber(StoreDatabase& db, int64_t position, int64_t nowMs);
// Removes the row `id` and prunes, in a short write transaction of its own.
void RemoveSubscriber(StoreDatabase& db, int64_t id, int64_t goneAfterMs = kGoneAfterMs);

// The same statements inside the caller's write transaction. UpdateSubscriber records the
// position and the time; false when the row is gone (taken for gone).
int64_t InsertSubscriber(StoreDatabase& db, int64_t position, int64_t nowMs);
bool UpdateSubscriber(StoreDatabase& db, int64_t id, int64_t position, int64_t nowMs);
void DeleteSubscriber(StoreDatabase& db, int64_t id);

}  // namespace Storrow
