// One restore from arbitrary bytes, shared by the restore fuzz target and the test that replays
// its seed corpus.
//
// The bytes are: a flags byte (bit 0: ignore times), then chunks as [u8 type][u16 length][bytes];
// a chunk that claims more bytes than are left is delivered cut short with a read failure, as a
// damaged container would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Restores the entry "e" into the empty directory `dir` from `data` (borrowed) and checks what is
// left: the entry on success, nothing at all on failure. Removes what was made. False when the
// outcome breaks that rule. One thread at a time per directory.
bool RestoreFromBytes(const uint8_t* data, size_t size, const std::string& dir);
