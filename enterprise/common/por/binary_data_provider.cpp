// The writer of the canonical byte encoding: one marker byte per structural event, one tagged
// value per value event, streamed field by field.
#include "enterprise/common/por/binary_data_provider.h"

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/utf.h"
#include "enterprise/common/por/module_error.h"

namespace Por::Util {
namespace {

// Turns walk events into bytes: a structural event becomes one marker, a value becomes a tag
// followed by its content, and the consumer gets them in the order of the calls. Numbers pass
// through LittleEndian, so the output does not depend on the machine's byte order. Content of
// variable length passes through Counted, which puts a four-byte length in front of it. UnitToBlob
// joins the pieces: WalkUnit drives the provider, whose consumer appends to the caller's vector.
constexpr char kSource[] = "enterprise/common/por/binary_data_provider";

using namespace EncodingTag;

// Little-endian bytes of an unsigned number of N bytes.
template <size_t N>
struct LittleEndian {
  // Keeps the low N bytes, lowest first, and drops the rest: 0x1234 with N = 2 gives 34 12.
  explicit LittleEndian(uint64_t value) {
    for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  uint8_t bytes[N];
};

class BlobWriter : public BinaryDataConsumer {
 public:
  explicit BlobWriter(BlobValue& out) : out_(out) {}
  void Consume(const void* data, uint32_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), bytes, bytes + length);
  }

 private:
  BlobValue& out_;
};

}  // namespace

void BinaryDataProvider::Put(uint8_t byte) { consumer_.Consume(&byte, 1); }

void BinaryDataProvider::Counted(uint8_t tag, const void* data, uint64_t length,
                                 const char* function) {
  // Checked before the tag goes out, so an oversized value leaves nothing half written. The limit
  // counts bytes; strings arrive with their length already doubled.
  if (length > UINT32_MAX) {
    throw ModuleError(Por::Detail::MakeModuleError(ErrorCodes::GeneralFailure,
                                                   Common::Msg::PorValueTooLongToEncode,
                                                   Common::MakeLineTag(kSource, function, __LINE__),
                                                   {Common::Utf8ToUtf16(std::to_string(length))}));
  }
  Put(tag);
  const LittleEndian<4> count(length);
  consumer_.Consume(count.bytes, 4);
  // An empty value is complete after its tag and a zero count; data may be null then and is not
  // touched.
  if (length > 0) consumer_.Consume(data, static_cast<uint32_t>(length));
}

void BinaryDataProvider::BeginUnit() { Put(kBeginUnit); }
void BinaryDataProvider::End() { Put(kEnd); }

// Names are nearly always short ASCII, whose UTF-16 is the bytes widened: those go out from a
// buffer on the stack instead of a converted string per name.
void BinaryDataProvider::Name(const NameKey& name) {
  const char* text = name.Text();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr size_t kShort = 64;
    char16_t wide[kShort];
    size_t n = 0;
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    while (n < kShort && text[n] != 0 && static_cast<unsigned char>(text[n]) < 0x80) {
      wide[n] = static_cast<char16_t>(text[n]);
      ++n;
    }
    // With n at 64 this read is still in bounds, because text[63] was not the terminator. A name
    // of exactly 64 ASCII characters therefore still goes out from the buffer.
    if (text[n] == 0) {
      // For "ab" this writes the string tag, the count 4 and then 61 00 62 00, the same bytes
      // String would produce.
      Counted(kStringTag, wide, uint64_t{n} * 2, "String");
      return;
    }
  }
  String(Common::Utf8ToUtf16(text));
}

void BinaryDataProvider::Property(const NameKey& name) {
  Put(kProperty);
  Name(name);
}

void BinaryDataProvider::Trait(const NameKey& name) {
  Put(kTrait);
  Name(name);
}

void BinaryDataProvider::Nil() { Put(kNilTag); }

void BinaryDataProvider::Boolean(bool value) {
  Put(kBooleanTag);
  Put(value ? 1 : 0);
}

void BinaryDataProvider::Byte(unsigned char value) {
  Put(kByteTag);
  Put(value);
}

void BinaryDataProvider::SByte(signed char value) {
  Put(kSByteTag);
  Put(static_cast<uint8_t>(value));
}

void BinaryDataProvider::Word(unsigned short value) {
  Put(kWordTag);
  // The temporary lives only until the end of this statement, so a consumer must use or copy the
  // bytes before it returns.
  consumer_.Consume(LittleEndian<2>(value).bytes, 2);
}

void BinaryDataProvider::SWord(short value) {
  Put(kSWordTag);
  consumer_.Consume(LittleEndian<2>(static_cast<uint16_t>(value)).bytes, 2);
}

void BinaryDataProvider::DWord(unsigned int value) {
  Put(kDWordTag);
  consumer_.Consume(LittleEndian<4>(value).bytes, 4);
}

void BinaryDataProvider::SDWord(int value) {
  Put(kSDWordTag);
  consumer_.Consume(LittleEndian<4>(static_cast<uint32_t>(value)).bytes, 4);
}

void BinaryDataProvider::QWord(unsigned long long value) {
  Put(kQWordTag);
  consumer_.Consume(LittleEndian<8>(value).bytes, 8);
}

void BinaryDataProvider::SQWord(long long value) {
  Put(kSQWordTag);
  consumer_.Consume(LittleEndian<8>(static_cast<uint64_t>(value)).bytes, 8);
}

void BinaryDataProvider::Double(double value) {
  uint64_t bits;
  // Copies the bit pattern without conversion, so 0.0 and -0.0 get different encodings.
  std::memcpy(&bits, &value, sizeof bits);
  Put(kDoubleTag);
  consumer_.Consume(LittleEndian<8>(bits).bytes, 8);
}

void BinaryDataProvider::Blob(const BlobValue& value) {
  Counted(kBlobTag, value.data(), value.size(), "Blob");
}

void BinaryDataProvider::Guid(const GuidValue& value) {
  uint8_t bytes[16];
  // The three numeric fields are turned to little-endian one by one, and data4 is already a byte
  // sequence and keeps its order: data1 of 0x01020304 gives 04 03 02 01.
  std::memcpy(bytes, LittleEndian<4>(value.data1).bytes, 4);
  std::memcpy(bytes + 4, LittleEndian<2>(value.data2).bytes, 2);
  std::memcpy(bytes + 6, LittleEndian<2>(value.data3).bytes, 2);
  std::memcpy(bytes + 8, value.data4, 8);
  Put(kGuidTag);
  consumer_.Consume(bytes, 16);
}

void BinaryDataProvider::String(const StringValue& value) {
  const uint64_t bytes = uint64_t{value.size()} * 2;
  if constexpr (std::endian::native == std::endian::little) {
    Counted(kStringTag, value.data(), bytes, "String");
  } else {
    // The null pointer is never read, since Counted throws on the length first; this also avoids
    // allocating a huge buffer in vain.
    if (bytes > UINT32_MAX) Counted(kStringTag, nullptr, bytes, "String");  // raises
    std::unique_ptr<uint8_t[]> le(new uint8_t[value.size() * 2 + 1]);
    for (size_t i = 0; i < value.size(); ++i) {
      le[2 * i] = static_cast<uint8_t>(value[i]);
      le[2 * i + 1] = static_cast<uint8_t>(value[i] >> 8);
    }
    Counted(kStringTag, le.get(), bytes, "String");
  }
}

void BinaryDataProvider::Error(const Common::Error& value) {
  uint32_t size = 0;
  // ToBlob sets size through the reference, so it has to run before Counted reads it; the array it
  // returns is freed here even if the consumer throws.
  const std::unique_ptr<uint8_t[]> blob(Common::Error::ToBlob(value, size));
  Counted(kErrorTag, blob.get(), size, "Error");
}

void BinaryDataProvider::Array(const View::ArrayValue&) { Put(kArray); }
void BinaryDataProvider::Composite(const View::CompositeValue&) { Put(kComposite); }

void UnitToBlob(const View::Unit& unit, BlobValue& out) {
  BlobWriter writer(out);
  BinaryDataProvider provider(writer);
  WalkValueFirstGuide guide;
  WalkUnit(unit, guide, provider);
}

}  // namespace Por::Util
