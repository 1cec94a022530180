// A read-only file over bytes that somebody else owns, for loading a packet without a copy.
#pragma once

#include <cstdint>

#include "core/include/file/memory_ifile.h"

// Borrows `size` units of `data`, which must outlive the file. The position may be set anywhere;
// reads outside the data give nothing. One thread at a time.
template <class Unit>
class buf_ifile final : public memory_ifile {
  static_assert(sizeof(Unit) == 1, "positions count bytes");

 public:
  buf_ifile(const Unit* data, uint64_t size)
      : memory_ifile(reinterpret_cast<const uint8_t*>(data), size) {}
};
