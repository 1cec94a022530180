// Conversion between the UTF-16 names of the file interfaces and POSIX file-name bytes in the
// process's character set. Bytes the character set cannot decode become U+F880..U+F8FF and turn
// back into the same bytes, so any name on disk round-trips.
#pragma once

#include <string>

// UTF-16 (NUL-terminated, borrowed) to file-name bytes; empty for an empty text and for a text
// the character set cannot express. Any thread (conversions are serialized).
std::string ToFileName(const char16_t* text);

// File-name bytes (NUL-terminated, borrowed) to UTF-16; empty on failure. Any thread.
std::u16string FromFileName(const char* bytes);
