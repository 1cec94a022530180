// The name and attributes of one serialized element, and the metainfo of an element's type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Serialization {

// One trait of an element's metainfo. The three texts are borrowed: metainfo lists are
// process-wide constants built before main.
struct MetaInfoTrait {
  const char* name;
  const char* type;
  const char* text;
};

// A shared, immutable list of traits; null when an element has none.
using MetaInfoList = std::shared_ptr<const std::vector<MetaInfoTrait>>;

// A plain value, copied freely. An empty name makes every element operation a no-op.
struct Tag {
  Tag() = default;
  // Writers pass sequential false, readers true; process-wide constants use the name alone.
  Tag(std::string_view tagName, bool isSequential = false)  // NOLINT: names convert to tags
      : name(tagName), sequential(isSequential) {}
  Tag(const std::string& tagName, bool isSequential = false)  // NOLINT
      : name(tagName), sequential(isSequential) {}
  Tag(const char* tagName, bool isSequential = false)  // NOLINT
      : name(tagName ? tagName : ""), sequential(isSequential) {}

  std::string name;
  // Version of the element's content; 0 means none.
  uint64_t version = 0;
  // Metainfo of the element's type; the second list is written and compared like the first.
  MetaInfoList metainfo;
  MetaInfoList metainfo2;
  // Readers only: the element must be the next child in document order.
  bool sequential = false;
  // 0, or the filter the element belongs to; `alternativeVersion` is written instead of
  // `version` when it matches the writer's filter.
  uint32_t filterId = 0;
  uint64_t alternativeVersion = 0;
};

// Compares the names and both metainfo lists (two null lists are equal, null and non-null are
// not, non-null lists trait by trait by their texts). Versions, the sequential flag and the
// filter fields are not compared.
bool operator==(const Tag& a, const Tag& b);

}  // namespace Serialization
