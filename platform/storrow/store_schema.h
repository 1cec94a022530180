// The SQL of the store: its schema and every statement run on it. Values always travel as bound
// parameters (?1, ?2, ...); no statement is ever built from input.
#pragma once

#include <cstdint>

namespace Storrow::Sql {

// The schema version this program writes and the only one it reads.
inline constexpr int64_t kSchemaVersion = 1;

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
inline constexpr char kInsertVersion[] =
    "INSERT INTO store_meta(name, value) VALUES('schema_version', ?1)";
inline constexpr char kSelectVersion[] =
    "SELECT value FROM store_meta WHERE name = 'schema_version'";
// Fails to prepare when the objects table lacks a column this program reads.
inline constexpr char kProbeObjects[] = "SELECT id, key, type, data FROM objects WHERE 0";
// The kind ("table", "view", ...) of each entry named like one of the store's tables.
inline constexpr char kSelectTableKinds[] =
    "SELECT name, type FROM sqlite_schema WHERE name IN ('store_meta', 'objects')";
// Readers and writers of one store work side by side; answers the mode in force.
inline constexpr char kUseWriteAheadLog[] = "PRAGMA journal_mode = WAL";
// What the log keeps of its size once its content is in the store: 4 MiB.
inline constexpr char kLimitLogSize[] = "PRAGMA journal_size_limit = 4194304";
// The number of tables, indexes and views in the file; 0 for a new one.
inline constexpr char kCountSchemaEntries[] = "SELECT count(*) FROM sqlite_schema";

inline constexpr char kBegin[] = "BEGIN IMMEDIATE";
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
