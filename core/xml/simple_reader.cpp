// The binary XML readers of both layouts.
#include "core/xml/simple_reader.h"

#include <algorithm>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "core/xml/limits.h"

namespace {

// Turns both binary layouts into calls on a sink. ReadBinaryXml reads the version and picks a
// reader, whose Read sends the document events around ReadElement, which calls itself for each
// child. Everything after the header comes through ReadRaw, which charges it against the document
// limit. A failure stays stored in the file, so the steps test Failed() before they go on or send
// an event, and the first failure is the one reported.
constexpr char kSource[] = "core/xml/simple_reader";

// Lengths are read in pieces of this size, so that a length the input cannot back costs no more
// memory than the bytes that are really there.
constexpr uint64_t kPiece = 65536;

// The magic, version and reserved bytes have been read by the time the readers start.
constexpr uint64_t kHeaderBytes = 6;

}  // namespace

void xml_reader_core::Refuse(unsigned message, const char* function, uint32_t line) {
  Xml::RecordLimit(file_, message, Common::MakeLineTag(kSource, function, line));
}

bool xml_reader_core::ReadRaw(void* buffer, uint64_t size) {
  if (Failed()) return false;
  // The min keeps the subtraction from wrapping once the limit is used up. With a limit of 113 and
  // 107 bytes consumed, 113 - 113 leaves 0, and even one more byte is refused.
  if (size > limits_.documentBytes - std::min(limits_.documentBytes, kHeaderBytes + consumed_)) {
    Refuse(Common::Msg::XmlDocumentTooLarge, "ReadRaw", __LINE__);
    return false;
  }
  consumed_ += size;
  file_.Read(buffer, size);
  return !Failed();
}

// Each success must be paired with a Leave; a refusal has counted nothing and must not be.
bool xml_reader_core::Enter() {
  if (depth_ >= limits_.depth) {
    Refuse(Common::Msg::XmlNestingTooDeep, "Enter", __LINE__);
    return false;
  }
  if (elements_ >= limits_.elements) {
    Refuse(Common::Msg::XmlTooManyElements, "Enter", __LINE__);
    return false;
  }
  ++depth_;
  ++elements_;
  return true;
}

// Groups arrive lowest first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. A failure returns 0, which is
// also a valid value, so callers must check Failed().
uint32_t xml_reader_core::ReadVarint() {
  uint32_t value = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t byte = 0;
    if (!ReadRaw(&byte, 1)) return 0;
    // The fifth byte holds the top four bits; anything more does not fit 32 bits.
    if (shift == 28 && byte > 0x0F) {
      Refuse(Common::Msg::XmlBinaryBadNumber, "ReadVarint", __LINE__);
      return 0;
    }
    value |= uint32_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) return value;
  }
}

// False means only that the end marker was read. A failure returns true, so callers have to check
// Failed() as well. A known id stands alone; a new one is followed by length and bytes, which
// define it for the rest of the document.
bool xml_reader_core::ReadName(std::string& out, bool endAllowed) {
  out.clear();
  const uint32_t id = ReadVarint();
  if (Failed()) return true;
  if (id == 0 && endAllowed) return false;
  if (const auto known = names_.find(id); known != names_.end()) {
    out = known->second;
    return true;
  }
  const uint32_t length = ReadVarint();
  if (Failed()) return true;
  if (length > limits_.nameBytes) {
    Refuse(Common::Msg::XmlNameTooLong, "ReadName", __LINE__);
    return true;
  }
  if (names_.size() >= limits_.binaryNames) {
    Refuse(Common::Msg::XmlBinaryTooManyNames, "ReadName", __LINE__);
    return true;
  }
  ReadBytes(out, length);
  // Only a name read in full may enter the table, as later references take it from there.
  if (!Failed()) names_.emplace(id, out);
  return true;
}

void xml_reader_core::ReadBytes(std::string& out, uint64_t length) {
  out.clear();
  while (out.size() < length && !Failed()) {
    const uint64_t at = out.size();
    const uint64_t piece = std::min(kPiece, length - at);
    out.resize(at + piece);
    // Drops the piece that failed, but earlier pieces stay in out, so its content counts only if
    // nothing failed.
    if (!ReadRaw(out.data() + at, piece)) out.resize(at);
  }
}

void xml_reader_core::ReadUtf8(std::u16string& out, uint64_t length) {
  out.clear();
  if (length == 0) return;
  std::string bytes;
  ReadBytes(bytes, length);
  if (Failed()) return;
  Common::Utf8ToUtf16(out, bytes.data(), bytes.size());
  // Checked after conversion because the limit is in UTF-16 units, which can be fewer than the
  // bytes.
  if (out.size() > limits_.textUnits) {
    out.clear();
    Refuse(Common::Msg::XmlTextTooLong, "ReadUtf8", __LINE__);
  }
}

void xml_reader_core::ReadString(std::u16string& out) {
  const uint32_t length = ReadVarint();
  if (Failed()) {
    out.clear();
    return;
  }
  ReadUtf8(out, length);
}

void xml_reader_core::ReadText() {
  const uint32_t header = ReadVarint();
  if (Failed()) return;
  if (header & 1) {
    std::string text;
    ReadBytes(text, header >> 1);
    // After a failed read this cannot replace the first error, since RecordLimit keeps a failure
    // already stored.
    if (text.size() > limits_.textUnits) Refuse(Common::Msg::XmlTextTooLong, "ReadText", __LINE__);
    if (!Failed()) sink_.Text8(text);
  } else {
    std::u16string text;
    ReadUtf8(text, header >> 1);
    if (!Failed()) sink_.Text(text);
  }
}

bool xml_reader_core::Read() {
  sink_.StartDocument();
  const bool root = ReadElement();
  sink_.EndDocument();
  // Without a failure, only layout 2 gets here with no root, when id 0 stands in place of the
  // first name.
  if (!root && !Failed()) Refuse(Common::Msg::XmlBinaryNoRoot, "Read", __LINE__);
  return !Failed();
}

// Layout 1 goes by counts: a byte for the attributes, then the number of texts, with a child
// before each text but the first. Three texts thus mean two children. Id 0 is an ordinary name
// here.
bool xml_reader_binary_old::ReadElement() {
  if (Failed() || !Enter()) return false;
  std::string name;
  ReadName(name, false);
  if (Failed()) {
    // Undoes Enter only; the sink has not seen StartElement, so it gets no EndElement.
    Leave();
    return false;
  }
  sink_.StartElement(name);
  uint8_t attributes = 0;
  ReadRaw(&attributes, 1);
  std::u16string value;
  for (unsigned i = 0; i < attributes && !Failed(); ++i) {
    std::string attribute;
    ReadName(attribute, false);
    ReadString(value);
    if (!Failed()) sink_.Attribute(attribute, value);
  }
  const uint32_t texts = Failed() ? 0 : ReadVarint();
  // No text at all would leave the element's one text unfilled and count minus one children.
  if (!Failed() && texts == 0) Refuse(Common::Msg::XmlBinaryNoText, "ReadElement", __LINE__);
  std::u16string text;
  if (!Failed()) {
    ReadString(text);
    if (!Failed()) sink_.Text(text);
  }
  for (uint32_t i = 1; i < texts && !Failed(); ++i) {
    ReadElement();
    ReadString(text);
    if (!Failed()) sink_.Text(text);
  }
  // Sent after a failure too, because the sink keeps a stack of open elements that must be empty
  // at EndDocument.
  sink_.EndElement();
  Leave();
  return true;
}

bool xml_reader_binary_new::ReadElement() {
  if (Failed()) return false;
  std::string name;
  // The name comes before Enter, so an end marker is not counted as an element.
  if (!ReadName(name, true) || Failed() || !Enter()) return false;
  sink_.StartElement(name);
  std::string attribute;
  std::u16string value;
  for (uint32_t count = 0; !Failed() && ReadName(attribute, true) && !Failed(); ++count) {
    if (count >= limits_.attributes) {
      Refuse(Common::Msg::XmlTooManyAttributes, "ReadElement", __LINE__);
      break;
    }
    // An odd header marks an 8-bit value elsewhere; here the value is read as UTF-8 all the same.
    const uint32_t header = ReadVarint();
    ReadUtf8(value, header >> 1);
    if (!Failed()) sink_.Attribute(attribute, value);
  }
  // A text always precedes a child or the end marker, so one is read before each try. ReadElement
  // returns false at this element's own end marker or on a failure, and the return below tells the
  // two apart.
  do {
    ReadText();
  } while (!Failed() && ReadElement());
  sink_.EndElement();
  Leave();
  return !Failed();
}

bool ReadBinaryXml(xml_reader_interface& sink, i_file& file, const Xml::Limits& limits) {
  uint8_t version = 0;
  uint8_t reserved = 0;
  file.Read(&version, 1);
  // Read only to step over it; any value is accepted.
  file.Read(&reserved, 1);
  if (file.Failed()) return false;
  if (version == 1) return xml_reader_binary_old(file, sink, limits).Read();
  if (version == 2) return xml_reader_binary_new(file, sink, limits).Read();
  Xml::RecordLimit(file, Common::Msg::XmlBinaryVersion,
                   Common::MakeLineTag(kSource, "ReadBinaryXml", __LINE__));
  return false;
}
