// The error codes of the DML client (family 0xfcxxxx).
#pragma once

namespace Dml {

// A reader threw while an object was delivered to it; traced, never thrown.
inline constexpr unsigned ERROR_CALLBACK_EXCEPTION = 0xfc0001;
// No unit of an object carries the trait "PrimaryKey".
inline constexpr unsigned ERROR_OBJECT_KEY_NOT_FOUND = 0xfc000a;
// A required object (a post office, a unit) is missing.
inline constexpr unsigned ERROR_MISSING_ARGUMENT = 0xfc0031;
// The DML core library cannot be loaded or lacks its entry points.
inline constexpr unsigned ERROR_CORE_LIBRARY_NOT_LOADED = 0xfc0050;

}  // namespace Dml
