// The XML packet writer: layout, element and value texts, and the escaping of strings.
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "core/common/base64.h"
#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Serialization {

namespace {

// Text is built in one growing string: construction puts in the byte order mark and the root's
// start tag, BeginTag and EndTag add tags, and Finish adds the root's end tag and hands the bytes
// out. Every Write goes through WriteValue, which opens an element, lets a small function append
// the value's text and closes it again. open_ keeps the names of open elements so that closing can
// be checked, and skipDepth_ counts how deep the caller is inside an element the filter left out.
// Finish empties the string, header included, so a writer makes one packet.
constexpr char kSource[] = "enterprise/serialize/xml_packet_serializer";
constexpr char kHeader[] = "\xEF\xBB\xBF<XML_SERIALIZER>";
constexpr char kFooter[] = "</XML_SERIALIZER>";

[[noreturn]] void RaiseElementError(unsigned message, const std::string& name, const char* function,
                                    uint32_t line) {
  const std::u16string text =
      Common::FormatOneArgument(Common::LookupMessage(message), Common::Utf8ToUtf16(name));
  throw Common::Error(ErrorCodes::ElementNotOpen, text,
                      Common::MakeLineTag(kSource, function, line));
}

void AppendReference(std::string& out, unsigned value) {
  char buffer[16] = "&#";
  // Ten digits at most, so prefix, number and semicolon take 13 of the 16 bytes; a blank becomes
  // &#32;.
  char* end = std::to_chars(buffer + 2, buffer + sizeof buffer - 1, value).ptr;
  *end++ = ';';
  out.append(buffer, end);
}

// Checks nothing, so callers join surrogate pairs first. 0xE9 takes the second branch: 0xC0 | 3
// and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A string goes into CDATA when it holds a line feed and nothing that CDATA cannot carry: the
// loader drops carriage returns there, and control characters, broken surrogates and the two
// non-characters are refused as raw text.
bool UseCdata(const std::u16string& s) {
  bool lineFeed = false;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = s[i];
    if (u < 0x20) {
      if (u == u'\n') {
        lineFeed = true;
      } else if (u != u'\t') {
        return false;
      }
    } else if (u == u']') {
      if (i + 2 < n && s[i + 1] == u']' && s[i + 2] == u'>') return false;
    } else if (IsHigh(u)) {
      if (i + 1 >= n || !IsLow(s[i + 1])) return false;
      // The low half is skipped, or the next turn would take it for a broken surrogate.
      ++i;
    } else if (IsLow(u) || u == 0xFFFE || u == 0xFFFF) {
      return false;
    }
  }
  // Without a line feed the escaped form is used, even where CDATA could carry the string.
  return lineFeed;
}

// A byte reaches U+00FF at most, so surrogates and non-characters need no test here.
bool UseCdata(const std::string& s) {
  bool lineFeed = false;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      lineFeed = true;
    } else if (b < 0x20 && b != '\t') {
      return false;
    }
  }
  return lineFeed && s.find("]]>") == std::string::npos;
}

void AppendCdata(std::string& out, const std::u16string& s) {
  out += "<![CDATA[";
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = s[i];
    // The loader drops the carriage return, so a single line feed comes back.
    if (u == u'\n') {
      out += "\r\n";
    } else if (IsHigh(u)) {  // paired: UseCdata checked
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200, which is U+1F600.
      AppendUtf8(out, 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, u);
    }
  }
  out += "]]>";
}

void AppendCdata(std::string& out, const std::string& s) {
  out += "<![CDATA[";
  for (const char c : s) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      AppendUtf8(out, static_cast<unsigned char>(c));  // Latin-1
    }
  }
  out += "]]>";
}

// The escaped form, unit by unit. Content whitespace is folded by the reader, so a blank is
// written literally only between two other characters and never twice in a row.
void AppendEscaped(std::string& out, const std::u16string& s) {
  // Starting as true turns a leading blank into a reference. A reference resets it, so three
  // blanks between letters come out as a blank, &#32; and a blank.
  bool afterBlank = true;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = s[i];
    if (u == u' ') {
      if (!afterBlank && i + 1 != n) {
        out += ' ';
        afterBlank = true;
        continue;
      }
      AppendReference(out, u);
    } else if (u < 0x20) {
      // Line feeds and tabs too, since raw ones would be folded as whitespace.
      AppendReference(out, u);
    } else if (u == u'<') {
      out += "&lt;";
    } else if (u == u'&') {
      out += "&amp;";
    } else if (IsHigh(u) && i + 1 < n && IsLow(s[i + 1])) {
      // A whole pair must be tried before the next branch, which would otherwise split it into two
      // references.
      AppendUtf8(out, 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (IsHigh(u) || IsLow(u) || u == 0xFFFE || u == 0xFFFF) {
      AppendReference(out, u);
    } else {
      AppendUtf8(out, u);
    }
    afterBlank = false;
  }
}

void AppendEscaped(std::string& out, const std::string& s) {
  bool afterBlank = true;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ') {
      if (!afterBlank && i + 1 != n) {
        out += ' ';
        afterBlank = true;
        continue;
      }
      AppendReference(out, b);
    } else if (b < 0x20) {
      AppendReference(out, b);
    } else if (b == '<') {
      out += "&lt;";
    } else if (b == '&') {
      out += "&amp;";
    } else {
      AppendUtf8(out, b);
    }
    afterBlank = false;
  }
}

// AppendCdata relies on what UseCdata has checked, so it may be called only after a true answer
// for the same string.
template <class String>
void AppendText(std::string& out, const String& s) {
  if (UseCdata(s)) {
    AppendCdata(out, s);
  } else {
    AppendEscaped(out, s);
  }
}

template <class Integer>
void AppendInteger(std::string& out, Integer value) {
  char buffer[30];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// The "%.16g" text when it reads back to the same bits, else the shortest text that does.
// std::to_chars never looks at the process locale.
void AppendDouble(std::string& out, double value) {
  char buffer[64];
  auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16).ptr;
  // 0.30000000000000004 prints as 0.3 with 16 digits and reads back to other bits, so it goes to
  // the 17-digit text below. The largest double rounds up past the range, from_chars reports that,
  // and it goes the same way.
  double back = 0;
  const auto parsed = std::from_chars(buffer, end, back);
  const bool exact = parsed.ec == std::errc() && parsed.ptr == end &&
                     std::memcmp(&back, &value, sizeof value) == 0;
  if (!exact && value == value) {  // NaN texts carry no payload either way
    end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  }
  out.append(buffer, end);
}

void AppendBase64(std::string& out, const uint8_t* data, uint64_t size) {
  // Returns before data is touched, so a null pointer with size zero is allowed and the element
  // stays empty.
  if (size == 0) return;
  if (size > std::numeric_limits<uint32_t>::max()) throw std::length_error("blob of 4 GiB");
  const size_t start = out.size();
  // Makes room for four characters per started group of three bytes, so 4 bytes get 8. The encoder
  // writes in place and the string is then cut to what it wrote.
  out.resize(start + (size + 2) / 3 * 4);
  auto* destination = reinterpret_cast<uint8_t*>(out.data() + start);
  const uint8_t* end =
      Common::Base64Encode(destination, data, data + size, Common::kBase64Alphabet, true);
  out.resize(start + (end - destination));
}

}  // namespace

std::unique_ptr<Serializer> XMLPacketSerializer::Create(uint32_t mode, uint32_t filter) {
  return std::make_unique<XMLPacketSerializer>(mode, filter);
}

XMLPacketSerializer::XMLPacketSerializer(uint32_t mode, uint32_t filter)
    : text_(kHeader), mode_(mode), filter_(filter) {}

// Zero on either side means no filtering: with filter 5, tags with id 0 or 5 stay and one with id
// 6 goes.
bool XMLPacketSerializer::Filtered(const Tag& tag) const {
  return filter_ != 0 && tag.filterId != 0 && tag.filterId != filter_;
}

Serializer& XMLPacketSerializer::BeginTag(const Tag& tag) {
  // EndTag ignores empty names as well, before it counts, so such pairs stay balanced even inside
  // a skipped element.
  if (tag.name.empty()) return *this;
  // Inside a left-out element every named begin counts, whatever its own id, so that its end can
  // be matched.
  if (skipDepth_ != 0 || Filtered(tag)) {
    ++skipDepth_;
    return *this;
  }
  // The alternative version applies only if the tag's id is the filter itself. Version zero writes
  // no attribute.
  const uint64_t version =
      filter_ != 0 && tag.filterId == filter_ ? tag.alternativeVersion : tag.version;
  open_.push_back(tag.name);
  text_ += '<';
  text_ += tag.name;
  if (version != 0) {
    text_ += " version=\"";
    AppendInteger(text_, version);
    text_ += '"';
  }
  text_ += '>';
  return *this;
}

Serializer& XMLPacketSerializer::EndTag(const Tag& tag) {
  if (tag.name.empty()) return *this;
  if (skipDepth_ != 0) {
    --skipDepth_;
    return *this;
  }
  // Throws before anything changes, so the caller can still close the right element.
  if (open_.empty() || open_.back() != tag.name) {
    RaiseElementError(Common::Msg::SerializeElementNotOpen, tag.name, "EndTag", __LINE__);
  }
  // Traits come from the tag given here, not from the one given to BeginTag, and form the last
  // child. A list that exists but is empty still makes a traits element.
  if (tag.metainfo || tag.metainfo2) {
    // Has no metainfo of its own, so the nested EndTag does not come back here.
    static const Tag kTraits("traits");
    BeginTag(kTraits);
    for (const MetaInfoList* list : {&tag.metainfo, &tag.metainfo2}) {
      if (!*list) continue;
      for (const MetaInfoTrait& trait : **list) {
        text_ += "<trait  name=\"";
        text_ += trait.name ? trait.name : "";
        text_ += "\" type=\"";
        text_ += trait.type ? trait.type : "";
        text_ += "\">";
        AppendText(text_, std::string(trait.text ? trait.text : ""));
        text_ += "</trait>";
      }
    }
    EndTag(kTraits);
  }
  text_ += "</";
  text_ += tag.name;
  text_ += '>';
  open_.pop_back();
  return *this;
}

Tag XMLPacketSerializer::CurrentTag() { return open_.empty() ? Tag() : Tag(open_.back()); }

template <class Append>
Serializer& XMLPacketSerializer::WriteValue(const Tag& tag, Append append) {
  // Tested before append runs, or the text of a left-out value would land in the enclosing
  // element. An empty name passes: both tag calls do nothing and the text goes into the current
  // element.
  if (skipDepth_ != 0 || Filtered(tag)) return *this;
  BeginTag(tag);
  append(text_);
  EndTag(tag);  // closes what BeginTag opened, so it cannot fail
  return *this;
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, bool value) {
  return WriteValue(tag, [&](std::string& out) { out += value ? '1' : '0'; });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, uint8_t value) {
  return WriteValue(tag, [&](std::string& out) { AppendInteger(out, unsigned{value}); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const Guid& value) {
  return WriteValue(tag, [&](std::string& out) {
    char buffer[40];
    Common::GuidToText(buffer, value);
    out += buffer;
  });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const Common::Error& value) {
  return WriteValue(tag, [&](std::string& out) {
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> blob(Common::Error::ToBlob(value, size));
    AppendBase64(out, blob.get(), size);
  });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const std::u16string& value) {
  return WriteValue(tag, [&](std::string& out) { AppendText(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const uint32_t& value) {
  return WriteValue(tag, [&](std::string& out) { AppendInteger(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const double& value) {
  return WriteValue(tag, [&](std::string& out) { AppendDouble(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const uint64_t& value) {
  return WriteValue(tag, [&](std::string& out) { AppendInteger(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const int32_t& value) {
  return WriteValue(tag, [&](std::string& out) { AppendInteger(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const int64_t& value) {
  return WriteValue(tag, [&](std::string& out) { AppendInteger(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const std::string& value) {
  return WriteValue(tag, [&](std::string& out) { AppendText(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const int16_t& value) {
  return WriteValue(tag, [&](std::string& out) { AppendInteger(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const uint16_t& value) {
  return WriteValue(tag, [&](std::string& out) { AppendInteger(out, value); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const ByteVector& value) {
  return WriteValue(tag, [&](std::string& out) { AppendBase64(out, value.data(), value.size()); });
}

Serializer& XMLPacketSerializer::Write(const Tag& tag, const SharedBlob& value) {
  return WriteValue(tag, [&](std::string& out) {
    // Null data gives an empty element whatever the size says.
    if (value.data) AppendBase64(out, value.data.get(), value.size);
  });
}

// Throws with the text untouched, so Finish can be called again once the elements are closed.
void XMLPacketSerializer::CloseRoot() {
  if (!open_.empty()) {
    RaiseElementError(Common::Msg::SerializeElementsLeftOpen, open_.back(), "Finish", __LINE__);
  }
  text_ += kFooter;
}

void XMLPacketSerializer::Finish(ByteVector& out) {
  CloseRoot();
  // As bytes, so that the copy is one block move rather than a conversion byte by byte.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text_.data());
  out.assign(bytes, bytes + text_.size());
  // Clearing alone may keep the memory, leaving the packet held twice.
  text_.clear();
  text_.shrink_to_fit();
}

SharedBlob XMLPacketSerializer::Finish() {
  CloseRoot();
  SharedBlob blob;
  // The blob owns a copy of exactly the packet's bytes, with no terminator, so its users must go
  // by size.
  blob.data.reset(new uint8_t[text_.size()]);
  std::memcpy(blob.data.get(), text_.data(), text_.size());
  blob.size = text_.size();
  text_.clear();
  text_.shrink_to_fit();
  return blob;
}

}  // namespace Serialization
