// The origin of a DML call, made from the line tag of the calling place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/line_tag.h"

namespace Core {

// A plain value: copies share the data array. The tag's function name is not kept.
struct EntryPoint {
  // Copies tag, file and line of `tag`; no data.
  explicit EntryPoint(const Common::LineTag& tag);

  uint64_t ID = 0;
  std::string File;
  uint32_t Line = 0;
  // Extra bytes for the peer; empty in every entry point the program makes.
  std::shared_ptr<const uint8_t[]> Data;
  uint64_t DataLength = 0;
};

}  // namespace Core
