// The XML packet format: the serializer that writes a packet as UTF-8 XML text and the
// deserializer that reads one back, with the error codes of the serialization framework.
//
//   auto out = Serialization::XMLPacketSerializer::Create(2, 0);
//   out->BeginTag("Sample").Write("count", uint32_t{7}).EndTag("Sample");
//   std::vector<uint8_t> packet;
//   out->Finish(packet);  // EF BB BF "<XML_SERIALIZER><Sample><count>7</count></Sample>..."
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enterprise/serialize/serializer.h"

namespace Serialization {

// The codes of the serialization framework (family 0x9cxxxx).
namespace ErrorCodes {
// A child missing or out of order, a name or metainfo mismatch on leaving, an empty stack.
inline constexpr unsigned MetadataInconsistent = 0x9C0002;
// Entering without a document, leaving without a current element.
inline constexpr unsigned MetaInfoMissing = 0x9C0003;
// Reading without a document, undecodable Base64 ("SERIALIZER_ERROR_NO_DATA").
inline constexpr unsigned NoData = 0x9C0004;
// The writer was asked to close an element that is not the innermost open one, or to finish
// while elements are open.
inline constexpr unsigned ElementNotOpen = 0x9C0005;
}  // namespace ErrorCodes

// The source name of the packet reader's line tags.
inline constexpr char kXmlSerializerSource[] = "enterprise/serialize/xml_serializer";

// Appends every element and value as UTF-8 XML text to one growing buffer. Offers no extension
// (CastByName is always null). Belongs to the one thread that writes the packet.
class XMLPacketSerializer final : public Serializer {
 public:
  // A new serializer; `mode` is kept but does not change the output; `filter` 0 means no
  // filtering, otherwise elements of another non-zero filter id are left out with all they
  // contain.
  static std::unique_ptr<Serializer> Create(uint32_t mode, uint32_t filter);

  XMLPacketSerializer(uint32_t mode, uint32_t filter);

  using Serializer::Write;
  Serializer& Write(const Tag& tag, bool value) override;
  Serializer& Write(const Tag& tag, uint8_t value) override;
  Serializer& Write(const Tag& tag, const Guid& value) override;
  Serializer& Write(const Tag& tag, const Common::Error& value) override;
  Serializer& Write(const Tag& tag, const std::u16string& value) override;
  Serializer& Write(const Tag& tag, const uint32_t& value) override;
  Serializer& Write(const Tag& tag, const double& value) override;
  Serializer& Write(const Tag& tag, const uint64_t& value) override;
  Serializer& Write(const Tag& tag, const int32_t& value) override;
  Serializer& Write(const Tag& tag, const int64_t& value) override;
  Serializer& Write(const Tag& tag, const std::string& value) override;
  Serializer& Write(const Tag& tag, const int16_t& value) override;
  Serializer& Write(const Tag& tag, const uint16_t& value) override;
  Serializer& Write(const Tag& tag, const ByteVector& value) override;
  Serializer& Write(const Tag& tag, const SharedBlob& value) override;

  // Both raise ErrorCodes::ElementNotOpen while an element is open (the packet would be
  // malformed); otherwise they close the root and hand out the whole packet, leaving the text
  // empty.
  void Finish(ByteVector& out) override;
  SharedBlob Finish() override;

  Tag CurrentTag() override;
  Serializer& BeginTag(const Tag& tag) override;
  // Raises ErrorCodes::ElementNotOpen, writing nothing, when the tag's name is not the name of
  // the innermost open element.
  Serializer& EndTag(const Tag& tag) override;
  void SetOption(uint64_t option) override { option_ = option; }
  uint64_t GetOption() override { return option_; }

 private:
  // True when the filter rule leaves the tag's element out.
  bool Filtered(const Tag& tag) const;
  void CloseRoot();
  // Writes the start tag, the given value text and the end tag of a value element.
  template <class Append>
  Serializer& WriteValue(const Tag& tag, Append append);

  std::string text_;
  std::vector<std::string> open_;  // names of the open elements, innermost last
  [[maybe_unused]] uint32_t mode_;  // kept; the output does not depend on it
  uint32_t filter_;
  uint64_t option_ = 0;
  // Elements opened since the writer began leaving out an element under the filter rule;
  // everything inside such an element is left out too.
  uint32_t skipDepth_ = 0;
};

// Reads one packet held in memory: loads it whole into an element tree and walks that tree as
// the caller enters and leaves elements. A packet that cannot be loaded leaves the reader
// without a document, and its first operation fails. Offers no extension. One thread at a time.
class XMLPacketDeserializer : public Deserializer {
 public:
  // A new reader over `size` bytes at `data` (text or binary XML); the bytes need stay valid
  // only during the call. `subjectVersion` is the version in force at the root level.
  static std::unique_ptr<Deserializer> Create(const void* data, uint64_t size,
                                              uint64_t subjectVersion);
};

}  // namespace Serialization
