// The SQL of the store: its schema and every statement run on it. Values always travel as bound
// parameters (?1, ?2, ...); no statement is ever built from input.
#pragma once

#include <cstdint>

namespace Storrow::Sql {

// The schema version this program writes, and the oldest one it still reads. A version-1 store
// is upgraded in place when it is opened for writing (a writer or a subscription); reading it
// leaves it as it is.
inline constexpr int64_t kSchemaVersion = 2;
inline constexpr int64_t kOldestSchemaVersion = 1;

// One object per row: its 16-byte key id, its "Is" type (NULL when it has none that is a
// String), and its canonical byte encoding. The type index makes a type query a lookup.
inline constexpr char kCreateSchema[] =
    "CREATE TABLE store_meta(name TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;"
    "CREATE TABLE objects("
    "id INTEGER PRIMARY KEY,"
    "key BLOB NOT NULL UNIQUE CHECK(length(key) = 16),"
    "type TEXT,"
    "data BLOB NOT NULL);"
    "CREATE INDEX objects_by_type ON objects(type);";

// Version 2 adds the change log: every change of the objects table, in commit order, with the
// encodings before and after (NULL for none), written by triggers so that no writer can bypass
// it; and the subscriptions reading it, each with the last change it has read and the time it
// was last heard from (milliseconds since the epoch). AUTOINCREMENT keeps a number from ever
// being used twice, so a subscription can tell a gap from a pruned log.
inline constexpr char kCreateChangeLog[] =
    "CREATE TABLE changes("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "key BLOB NOT NULL,"
    "old BLOB,"
    "new BLOB);"
    "CREATE TABLE subscribers("
    "id INTEGER PRIMARY KEY,"
    "position INTEGER NOT NULL,"
    "heard INTEGER NOT NULL);"
    "CREATE TRIGGER objects_created AFTER INSERT ON objects BEGIN "
    "INSERT INTO changes(key, old, new) VALUES(new.key, NULL, new.data); END;"
    "CREATE TRIGGER objects_updated AFTER UPDATE ON objects BEGIN "
    "INSERT INTO changes(key, old, new) VALUES(new.key, old.data, new.data); END;"
    "CREATE TRIGGER objects_deleted AFTER DELETE ON objects BEGIN "
    "INSERT INTO changes(key, old, new) VALUES(old.key, old.data, NULL); END;";
inline constexpr char kSetVersion[] =
    "UPDATE store_meta SET value = ?1 WHERE name = 'schema_version'";
// Fail to prepare when a version-2 table lacks a column this program reads.
inline constexpr char kProbeChanges[] = "SELECT seq, key, old, new FROM changes WHERE 0";
inline constexpr char kProbeSubscribers[] = "SELECT id, position, heard FROM subscribers WHERE 0";
// The number of the log's triggers present: 3 in a sound version-2 store.
inline constexpr char kCountLogTriggers[] =
    "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'objects' AND name "
    "IN ('objects_created', 'objects_updated', 'objects_deleted')";

// A number that changes whenever another connection commits: the cheap look for new changes.
inline constexpr char kDataVersion[] = "PRAGMA data_version";
// The number of the last change ever logged; 0 before the first.
inline constexpr char kLastChange[] =
    "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'changes'), 0)";
// ?1 after this number, ?2 at most this many rows.
inline constexpr char kSelectChanges[] =
    "SELECT seq, key, old, new FROM changes WHERE seq > ?1 ORDER BY seq LIMIT ?2";
// ?1 position, ?2 heard.
inline constexpr char kInsertSubscriber[] =
    "INSERT INTO subscribers(position, heard) VALUES(?1, ?2)";
// ?1 id, ?2 position, ?3 heard.
inline constexpr char kUpdateSubscriber[] =
    "UPDATE subscribers SET position = ?2, heard = ?3 WHERE id = ?1";
inline constexpr char kDeleteSubscriber[] = "DELETE FROM subscribers WHERE id = ?1";
// ?1 the time a writer held the store's lock, ?2 now: that time is not counted against anyone.
inline constexpr char kCreditSubscribers[] =
    "UPDATE subscribers SET heard = min(heard + ?1, ?2) WHERE heard < ?2";
// ?1 the time before which a subscription counts as gone.
inline constexpr char kDeleteGoneSubscribers[] = "DELETE FROM subscribers WHERE heard < ?1";
// What every remaining subscription has read goes; without one the whole log goes.
inline constexpr char kPruneChanges[] =
    "DELETE FROM changes WHERE seq <= coalesce((SELECT min(position) FROM subscribers), "
    "(SELECT max(seq) FROM changes))";
inline constexpr char kInsertVersion[] =
    "INSERT INTO store_meta(name, value) VALUES('schema_version', ?1)";
inline constexpr char kSelectVersion[] =
    "SELECT value FROM store_meta WHERE name = 'schema_version'";
// Fails to prepare when the objects table lacks a column this program reads.
inline constexpr char kProbeObjects[] = "SELECT id, key, type, data FROM objects WHERE 0";
// The kind ("table", "view", ...) of each entry named like one of the store's tables.
inline constexpr char kSelectTableKinds[] =
    "SELECT name, type FROM sqlite_schema WHERE name IN ('store_meta', 'objects', 'changes', "
    "'subscribers')";
// Readers and writers of one store work side by side; answers the mode in force.
inline constexpr char kUseWriteAheadLog[] = "PRAGMA journal_mode = WAL";
// What the log keeps of its size once its content is in the store: 4 MiB.
inline constexpr char kLimitLogSize[] = "PRAGMA journal_size_limit = 4194304";
// The number of tables, indexes and views in the file; 0 for a new one.
inline constexpr char kCountSchemaEntries[] = "SELECT count(*) FROM sqlite_schema";

inline constexpr char kBegin[] = "BEGIN IMMEDIATE";
// A read transaction: its snapshot is taken by its first statement.
inline constexpr char kBeginRead[] = "BEGIN DEFERRED";
inline constexpr char kCommit[] = "COMMIT";
inline constexpr char kRollback[] = "ROLLBACK";

// ?1 key, ?2 type, ?3 data.
inline constexpr char kInsertObject[] = "INSERT INTO objects(key, type, data) VALUES(?1, ?2, ?3)";
inline constexpr char kUpdateObject[] = "UPDATE objects SET type = ?2, data = ?3 WHERE key = ?1";
inline constexpr char kDeleteObject[] = "DELETE FROM objects WHERE key = ?1";

// Rows in the order they were first stored (a replaced object keeps its place).
inline constexpr char kSelectAll[] = "SELECT id, data FROM objects ORDER BY id";
// ?1 the type: a search of objects_by_type, in the same order.
inline constexpr char kSelectByType[] = "SELECT id, data FROM objects WHERE type = ?1 ORDER BY id";

}  // namespace Storrow::Sql
