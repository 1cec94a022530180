// The limits a load works within, and how the loaders refuse a document beyond one of them.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/line_tag.h"
#include "core/include/file/file.h"
#include "core/xml/xml_loader.h"

namespace Xml {

// The limits of xml_loader.h; a load may be given tighter ones.
struct Limits {
  uint64_t documentBytes = kXmlMaxDocumentBytes;
  uint32_t depth = kXmlMaxDepth;
  uint64_t elements = kXmlMaxElements;
  uint32_t attributes = kXmlMaxAttributes;
  uint64_t textUnits = kXmlMaxTextUnits;
  uint32_t nameBytes = kXmlMaxNameBytes;
  uint32_t binaryNames = kXmlMaxBinaryNames;
};

// LoadXmlDocument within `limits`.
bool LoadXmlDocument(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line,
                     uint32_t& column, const Limits& limits);

// Stores the refusal (code 0x4000D with catalogue message `message`) in `file` unless the file
// already holds a failure, which then stays the one reported.
inline void RecordLimit(file_object& file, unsigned message, Common::LineTag where) {
  if (file.Failed()) return;
  file.SetLastError(FileError(kFileErrorCorrupted, message, where));
}

}  // namespace Xml
