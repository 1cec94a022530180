// The store's error codes (family 0x5d00xx) and the makers of its errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/line_tag.h"

struct sqlite3;

namespace Storrow {

// A plain path that names no file.
inline constexpr unsigned ERROR_STORE_MISSING = 0x5d0001;
// SQLite could not open the file (rights, a directory, a bad URI).
inline constexpr unsigned ERROR_STORE_CANNOT_OPEN = 0x5d0002;
// The file opens but holds no schema of this store.
inline constexpr unsigned ERROR_NOT_A_STORE = 0x5d0003;
// A store of another schema version.
inline constexpr unsigned ERROR_UNKNOWN_SCHEMA_VERSION = 0x5d0004;
// A store is to be created where a file exists.
inline constexpr unsigned ERROR_STORE_EXISTS = 0x5d0005;
// A statement on an open store failed.
inline constexpr unsigned ERROR_STORE_ACCESS = 0x5d0006;
// A stored object does not decode; the decoding error is its cause.
inline constexpr unsigned ERROR_OBJECT_DAMAGED = 0x5d0007;
// A report without a pattern.
inline constexpr unsigned ERROR_NO_PATTERN = 0x5d0008;
// 0x5d0009 is retired: peers may still know it, so it is never given to another error.
// Put of a key that is stored already.
inline constexpr unsigned ERROR_OBJECT_EXISTS = 0x5d000a;
// Replace or delete of a key that is not stored.
inline constexpr unsigned ERROR_OBJECT_MISSING = 0x5d000b;
// An object with two or more "Is" traits.
inline constexpr unsigned ERROR_SEVERAL_TYPES = 0x5d000c;
// An object whose encoding exceeds kMaxObjectBytes.
inline constexpr unsigned ERROR_OBJECT_TOO_LARGE = 0x5d000d;
// A text of the store command that completes no object.
inline constexpr unsigned ERROR_FILE_HOLDS_NO_OBJECT = 0x5d000e;
// One file of a store command failed; the reason is its cause.
inline constexpr unsigned ERROR_FILE_NOT_STORED = 0x5d000f;
// A failure that is none of the system's errors (a standard exception), kept for the caller.
inline constexpr unsigned ERROR_UNEXPECTED = 0x5d0010;
// A location that keeps nothing: an in-memory or temporary database, or no file of this host.
inline constexpr unsigned ERROR_STORE_IN_MEMORY = 0x5d0011;
// A location that names something other than a regular file (a FIFO, a device, a directory).
inline constexpr unsigned ERROR_STORE_NOT_A_FILE = 0x5d0012;
// A new store's file cannot be made; SQLite's or the system's report is the cause.
inline constexpr unsigned ERROR_STORE_CANNOT_CREATE = 0x5d0013;
// A store opened for writing that SQLite can only read.
inline constexpr unsigned ERROR_STORE_READ_ONLY = 0x5d0014;
// Another writer held the store for longer than the writer waits.
inline constexpr unsigned ERROR_STORE_BUSY = 0x5d0015;
// A setting with a value outside its range.
inline constexpr unsigned ERROR_BAD_SETTING = 0x5d0016;
// An object file with more than one object, or an incomplete one after its object.
inline constexpr unsigned ERROR_FILE_HOLDS_SEVERAL_OBJECTS = 0x5d0017;
// A second Read of a subscription while the first has not completed.
inline constexpr unsigned ERROR_READ_IN_PROGRESS = 0x5d0018;
// A subscription more changes behind the store than its bound allows.
inline constexpr unsigned ERROR_SUBSCRIBER_BEHIND = 0x5d0019;
// Changes a subscription had not read were pruned: it had been taken for gone.
inline constexpr unsigned ERROR_CHANGES_LOST = 0x5d001a;
// A subscription to a store that cannot be written here; the reason is its cause.
inline constexpr unsigned ERROR_SUBSCRIPTION_NEEDS_WRITING = 0x5d001b;
// The file at a subscribed store's path is no longer the one the subscription reads (another file
// took its place, or none is there).
inline constexpr unsigned ERROR_STORE_REPLACED = 0x5d001c;
// A store's file cannot be watched for commits (only traced: its subscriptions look slowly).
inline constexpr unsigned ERROR_STORE_NOT_WATCHED = 0x5d001d;
// The cause record of an SQLite failure: SQLite's own text and result code.
inline constexpr unsigned ERROR_SQLITE = 0x5d0020;

// An error of `code` whose text is catalogue message `message` with its placeholders filled by
// `args`. Any thread.
Common::Error MakeStoreError(unsigned code, unsigned message,
                             const std::vector<std::u16string>& args, Common::LineTag tag);

// The ERROR_SQLITE record for result `result` of a call on `db` (may be null), with SQLite's
// text for it. Call it before the next call on `db`, which replaces that text.
Common::Error MakeSqliteError(sqlite3* db, int result, Common::LineTag tag);

// A decimal text for a placeholder.
std::u16string DecimalText(uint64_t value);

}  // namespace Storrow
