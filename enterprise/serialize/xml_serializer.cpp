// The XML packet reader: loads a packet into an element tree and walks it as the caller enters
// and leaves elements and reads values.
#include "enterprise/serialize/xml_serializer.h"

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/common/base64.h"
#include "core/common/catalogue.h"
#include "core/common/trace.h"
#include "core/xml/xml_loader.h"
#include "core/xml/xml_node.h"
#include "enterprise/serialize/buf_ifile.h"

namespace Serialization {

namespace {

constexpr char kNoData[] = "SERIALIZER_ERROR_NO_DATA";

Common::LineTag At(const char* function, uint32_t line) {
  return Common::MakeLineTag(kXmlSerializerSource, function, line);
}

// The reader's errors carry the catalogue texts, except "no data", which is a fixed 8-bit text.
Common::Error MakeError(unsigned code, const char* function, uint32_t line) {
  switch (code) {
    case ErrorCodes::MetadataInconsistent:
      return Common::Error(code, Common::LookupMessage(Common::Msg::SerializeMetadataInconsistent),
                           At(function, line));
    case ErrorCodes::MetaInfoMissing:
      return Common::Error(code, Common::LookupMessage(Common::Msg::SerializeMetaInfoMissing),
                           At(function, line));
    default:
      return Common::Error(code, kNoData, At(function, line));
  }
}

[[noreturn]] void Raise(unsigned code, const char* function, uint32_t line) {
  throw MakeError(code, function, line);
}

// A bad packet is a peer's fault, not a broken invariant of this process: it is traced, never
// reported through the assertion handler, which may be configured to abort.
// The text names the check, the source and the line, as an assertion report would.
void Report(const char* check, uint32_t line) {
  const std::string text = std::string("Check failed: ") + check + ", file " +
                           kXmlSerializerSource + ", line " + std::to_string(line);
  Common::TraceText8(Common::TraceErrorLevel, 0x9C, 0, text.c_str());
}

// Each unit cut to its low 8 bits, up to the first that becomes 0.
class Narrowed {
 public:
  explicit Narrowed(const std::u16string& text) : text_(text) {}
  char At(size_t i) const { return i < text_.size() ? static_cast<char>(text_[i] & 0xFF) : '\0'; }
  std::string String() const {
    std::string out;
    out.reserve(text_.size());
    for (size_t i = 0; At(i) != '\0'; ++i) out += At(i);
    return out;
  }

 private:
  const std::u16string& text_;
};

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space, an optional sign and decimal digits up to the first other character, as
// strtoull and strtoll scan them in base 10 but without the locale. The digits' value stops at
// the limit of the conversion (that of u64, or that of i64 for the sign) and is then saturated.
struct Decimal {
  uint64_t value = 0;
  bool negative = false;
  bool saturated = false;
};

Decimal ScanDecimal(const std::u16string& text, bool isSigned) {
  const Narrowed s(text);
  size_t i = 0;
  while (IsSpace(s.At(i))) ++i;
  Decimal d;
  if (s.At(i) == '+' || s.At(i) == '-') d.negative = s.At(i++) == '-';
  const uint64_t limit = !isSigned    ? std::numeric_limits<uint64_t>::max()
                         : d.negative ? uint64_t{1} << 63
                                      : (uint64_t{1} << 63) - 1;
  for (char c = s.At(i); c >= '0' && c <= '9'; c = s.At(++i)) {
    const unsigned digit = c - '0';
    if (d.value > (limit - digit) / 10) {
      d.value = limit;
      d.saturated = true;
      break;
    }
    d.value = d.value * 10 + digit;
  }
  return d;
}

// strtoull: a minus sign negates modulo 2 to the 64th; the largest value on overflow.
uint64_t ParseUnsigned(const std::u16string& text) {
  const Decimal d = ScanDecimal(text, false);
  if (d.saturated) return d.value;
  return d.negative ? uint64_t{0} - d.value : d.value;
}

// strtoll: the extreme values on overflow.
int64_t ParseSigned(const std::u16string& text) {
  const Decimal d = ScanDecimal(text, true);
  return d.negative ? static_cast<int64_t>(uint64_t{0} - d.value) : static_cast<int64_t>(d.value);
}

// "%lf" as the C locale reads it, whatever the process locale says.
bool ParseDouble(const std::u16string& text, double& out) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string s = Narrowed(text).String();
  char* end = nullptr;
  const double value = strtod_l(s.c_str(), &end, c);
  if (end == s.c_str()) return false;
  out = value;
  return true;
}

class PacketReader final : public XMLPacketDeserializer {
 public:
  PacketReader(const void* data, uint64_t size, uint64_t subjectVersion) {
    buf_ifile<char> file(static_cast<const char*>(data), size);
    uint32_t line = 0;
    uint32_t column = 0;
    std::unique_ptr<xml_node> root;
    if (!LoadXmlDocument(root, file, line, column)) {
      Report("result && \"Cannot read xml document from string.\"", 826);
      // The loader's refusal (a limit it met, a failed read) says why better than any later step.
      if (file.Failed()) loadFailure_ = file.GetLastError();
      return;
    }
    if (!root) {
      Report("RootTag", 832);
      return;
    }
    document_ = std::move(root);
    current_ = document_.get();
    cursors_.push_back({0, current_->Children.size()});
    versions_.push_back(subjectVersion);
  }

  Deserializer& Read(const Tag& tag, bool& value) override {
    value = ParseUnsigned(Enter(tag, 499).Text()) != 0;
    return *this;
  }
  Deserializer& Read(const Tag& tag, uint8_t& value) override {
    value = static_cast<uint8_t>(ParseUnsigned(Enter(tag, 509).Text()));
    return *this;
  }
  Deserializer& Read(const Tag& tag, Guid& value) override {
    const std::string text = Narrowed(Enter(tag, 519).Text()).String();
    Common::GuidFromString(value, text.c_str());  // a bad GUID leaves the value as it was
    return *this;
  }
  Deserializer& Read(const Tag& tag, Common::Error& value) override {
    const Entered entered = Enter(tag, 529);
    const std::vector<uint8_t> blob = entered.Bytes(534);
    Common::Error error;
    if (!blob.empty() && blob.size() <= std::numeric_limits<uint32_t>::max()) {
      error = Common::Error::FromBlob(blob.data(), static_cast<uint32_t>(blob.size()));
    }
    // Only the one-byte blob 01 stands for success; any other blob that yields no record is
    // damaged, and must not read as success.
    const bool success = blob.size() == 1 && blob[0] == 1;
    if (!success && error.GetRecord() == nullptr) Raise(ErrorCodes::NoData, "Read", 534);
    value = error;
    return *this;
  }
  Deserializer& Read(const Tag& tag, std::u16string& value) override {
    value = Enter(tag, 547).Text();
    return *this;
  }
  Deserializer& Read(const Tag& tag, uint32_t& value) override {
    value = static_cast<uint32_t>(ParseUnsigned(Enter(tag, 557).Text()));
    return *this;
  }
  Deserializer& Read(const Tag& tag, double& value) override {
    ParseDouble(Enter(tag, 567).Text(), value);  // nothing to scan leaves the value
    return *this;
  }
  Deserializer& Read(const Tag& tag, uint64_t& value) override {
    value = ParseUnsigned(Enter(tag, 577).Text());
    return *this;
  }
  Deserializer& Read(const Tag& tag, int32_t& value) override {
    value = static_cast<int32_t>(static_cast<uint32_t>(ParseSigned(Enter(tag, 587).Text())));
    return *this;
  }
  Deserializer& Read(const Tag& tag, int64_t& value) override {
    value = ParseSigned(Enter(tag, 597).Text());
    return *this;
  }
  Deserializer& Read(const Tag& tag, std::string& value) override {
    // Every unit, NUL included, so that any byte string the writer wrote comes back whole.
    const std::u16string& text = Enter(tag, 607).Text();
    value.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) value[i] = static_cast<char>(text[i] & 0xFF);
    return *this;
  }
  Deserializer& Read(const Tag& tag, int16_t& value) override {
    value = static_cast<int16_t>(static_cast<uint16_t>(ParseSigned(Enter(tag, 617).Text())));
    return *this;
  }
  Deserializer& Read(const Tag& tag, uint16_t& value) override {
    value = static_cast<uint16_t>(ParseUnsigned(Enter(tag, 627).Text()));
    return *this;
  }
  Deserializer& Read(const Tag& tag, ByteVector& value) override {
    value = Enter(tag, 637).Bytes(642);
    return *this;
  }
  Deserializer& Read(const Tag& tag, SharedBlob& value) override {
    value = Enter(tag, 661).Blob(666);
    return *this;
  }

  Tag CurrentTag() override {
    if (cursors_.empty()) return Tag();
    const Cursor& cursor = cursors_.back();
    if (cursor.next >= cursor.end) return Tag();
    return Tag(current_->Children[cursor.next]->Name);
  }

  Deserializer& EnterChild(const Tag& tag) override {
    if (tag.name.empty()) return *this;
    if (cursors_.empty()) {
      Report("!\"XMLPacketDeserializer: No meta.\"", 716);
      RaiseUnloaded(ErrorCodes::MetaInfoMissing, "Child", 717);
    }
    Cursor& cursor = cursors_.back();
    if (cursor.next >= cursor.end) Raise(ErrorCodes::MetadataInconsistent, "Child", 724);
    const auto& children = current_->Children;
    xml_node* found = children[cursor.next++].get();
    if (found->Name != tag.name) {
      if (tag.sequential) Raise(ErrorCodes::MetadataInconsistent, "Child", 742);
      found = nullptr;
      for (const auto& child : children) {
        if (child->Name == tag.name) {
          found = child.get();
          break;
        }
      }
      if (found == nullptr) Raise(ErrorCodes::MetadataInconsistent, "Child", 742);
    }
    if (versions_.empty()) Raise(ErrorCodes::MetadataInconsistent, "UpdateMetainfoVersion", 686);
    uint64_t version = versions_.back();
    const auto attribute = found->Attributes.find("version");
    if (attribute != found->Attributes.end()) {
      const uint64_t own = ParseUnsigned(attribute->second);
      if (own != 0) version = own;
    }
    // Reserve first, so that running out of memory leaves the stacks in step.
    versions_.reserve(versions_.size() + 1);
    cursors_.reserve(cursors_.size() + 1);
    current_ = found;
    versions_.push_back(version);
    cursors_.push_back({0, found->Children.size()});
    return *this;
  }

  Deserializer& LeaveChild(const Tag& tag) override {
    if (tag.name.empty()) return *this;
    if (current_ == nullptr) {
      Report("!\"XMLPacketDeserializer: No tags.\"", 777);
      RaiseUnloaded(ErrorCodes::MetaInfoMissing, "FinishReadMetaInfo", 778);
    }
    if (current_->Name != tag.name || tag.metainfo || tag.metainfo2) {
      Report("!\"XMLPacketDeserializer: Inconsistent meta.\"", 782);
      Raise(ErrorCodes::MetadataInconsistent, "FinishReadMetaInfo", 783);
    }
    current_ = current_->Parent;
    if (cursors_.empty()) {
      Report("!\"XMLPacketDeserializer: Stack is empty somehow.\"", 788);
      Raise(ErrorCodes::MetadataInconsistent, "FinishReadMetaInfo", 789);
    }
    cursors_.pop_back();
    if (current_ == nullptr) {
      Report("CurrentTag", 793);
      Raise(ErrorCodes::MetadataInconsistent, "FinishReadMetaInfo", 795);
    }
    if (versions_.empty()) Raise(ErrorCodes::MetadataInconsistent, "ReleaseMetainfoVersion", 764);
    versions_.pop_back();
    return *this;
  }

  uint64_t GetSubjectVersion() override {
    if (versions_.empty())
      RaiseUnloaded(ErrorCodes::MetadataInconsistent, "GetSubjectVersion", 845);
    return versions_.back();
  }

 private:
  // Raises `code`; without a document, the loader's refusal (when it gave one) is the cause.
  [[noreturn]] void RaiseUnloaded(unsigned code, const char* function, uint32_t line) const {
    Common::Error error = MakeError(code, function, line);
    if (!document_ && loadFailure_.GetCode() != 0) error.SetCause(loadFailure_);
    throw error;
  }

  // Positions in the children of the element at one level.
  struct Cursor {
    size_t next;
    size_t end;
  };

  // The element a Read has entered; leaves it again when destroyed (a Common::Error of the
  // leaving is traced and dropped).
  class Entered {
   public:
    Entered(PacketReader& reader, const Tag& tag) : guard_(reader, tag), node_(*reader.current_) {}
    const xml_node& Node() const { return node_; }
    const std::u16string& Text() const {
      static const std::u16string kEmpty;
      return node_.Text.empty() ? kEmpty : node_.Text.front();
    }
    // The Base64 content decoded with the rules of DecodeBase64ToMemoryFile, straight into
    // the caller's storage; 0x9C0004 at `line` when it is not Base64.
    std::vector<uint8_t> Bytes(uint32_t line) const {
      std::vector<uint8_t> bytes;
      Decode(
          line,
          [&](size_t capacity) {
            bytes.resize(capacity);
            return bytes.data();
          },
          [&](size_t size) { bytes.resize(size); });
      return bytes;
    }
    SharedBlob Blob(uint32_t line) const {
      SharedBlob blob;
      Decode(
          line,
          [&](size_t capacity) {
            blob.data.reset(new uint8_t[capacity]);
            return blob.data.get();
          },
          [&](size_t size) {
            blob.size = size;
            if (size == 0) blob.data.reset();
          });
      return blob;
    }

   private:
    template <class Allocate, class Resize>
    void Decode(uint32_t line, Allocate allocate, Resize resize) const {
      const std::u16string& text = Text();
      if (text.empty()) return resize(0);
      uint8_t* destination = allocate((3 * text.size() + 6) / 4);
      const uint8_t* end = Common::DecodeBase64(destination, text.data(), text.data() + text.size(),
                                                Common::kBase64DecodeTable.data(), true);
      if (end == nullptr) Raise(ErrorCodes::NoData, "Read", line);
      resize(static_cast<size_t>(end - destination));
    }

    ScopedTagReader guard_;
    const xml_node& node_;
  };

  Entered Enter(const Tag& tag, uint32_t noDataLine) {
    if (current_ == nullptr) RaiseUnloaded(ErrorCodes::NoData, "Read", noDataLine);
    return Entered(*this, tag);
  }

  std::unique_ptr<xml_node> document_;
  Common::Error loadFailure_;  // what the file held when loading failed; success otherwise
  xml_node* current_ = nullptr;
  std::vector<uint64_t> versions_;  // one per entered level, the root's at the bottom
  std::vector<Cursor> cursors_;     // one per entered level, the root's at the bottom
};

}  // namespace

std::unique_ptr<Deserializer> XMLPacketDeserializer::Create(const void* data, uint64_t size,
                                                            uint64_t subjectVersion) {
  return std::make_unique<PacketReader>(data, size, subjectVersion);
}

}  // namespace Serialization
