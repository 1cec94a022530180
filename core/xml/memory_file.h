// Base64 element texts decoded into a read-only file in memory.
#pragma once

#include <memory>

#include "core/include/file/file.h"
#include "core/xml/xml_node.h"

// Decodes the first text of `node` as standard base64 (TAB, LF, CR and blank skipped anywhere;
// "=" padding required to complete the last group; only blanks after it) into a new random-access
// file over the bytes, owned by the caller. Null when the text is not valid base64. Never throws
// except for allocation failure. Any thread.
std::unique_ptr<ri_file> DecodeBase64ToMemoryFile(const xml_node& node);
