// The unit hash over the streamed encoding.
#include "enterprise/common/por/unit_hash.h"

#include <cstring>

namespace Por::Util {
namespace {

using namespace EncodingTag;

// The bytes UnitToBlob writes, in the order of WalkUnit under the value-first guide: BeginUnit,
// the value (an array's elements or a composite's properties each in turn), the traits, End.
// One object is the reader and the processor of every unit, element, property and trait, and
// writes the markers, the fixed-size values and short ASCII names straight into the consumer's
// buffer; everything else goes through the encoder itself.
class EncodingWalk final : public View::UnitReader,
                           public ItemProcessor<const View::Unit>,
                           public ItemProcessor<const View::Property>,
                           public ItemProcessor<const View::Trait> {
 public:
  explicit EncodingWalk(MD5HashConsumer& out) : out_(out), encoder_(out) {}

  void Walk(const View::Unit& unit) {
    Marker(kBeginUnit);
    unit.Accept(*this);
    unit.Traits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(*this));
    Marker(kEnd);
  }

  bool Process(const View::Unit& element) override {
    Walk(element);
    return false;
  }
  bool Process(const View::Property& property) override {
    if (!ShortName(kProperty, property.Name())) encoder_.Property(property.Name());
    Walk(property.Value());
    return false;
  }
  bool Process(const View::Trait& trait) override {
    if (!ShortName(kTrait, trait.Name())) encoder_.Trait(trait.Name());
    Walk(trait.Value());
    return false;
  }

  void Visit(const View::NilValue&) override { Marker(kNilTag); }
  void Visit(const View::ScalarValue<bool>& v) override { Fixed(kBooleanTag, v.Get() ? 1 : 0, 1); }
  void Visit(const View::ScalarValue<unsigned char>& v) override { Fixed(kByteTag, v.Get(), 1); }
  void Visit(const View::ScalarValue<signed char>& v) override {
    Fixed(kSByteTag, static_cast<uint8_t>(v.Get()), 1);
  }
  void Visit(const View::ScalarValue<unsigned short>& v) override { Fixed(kWordTag, v.Get(), 2); }
  void Visit(const View::ScalarValue<short>& v) override {
    Fixed(kSWordTag, static_cast<uint16_t>(v.Get()), 2);
  }
  void Visit(const View::ScalarValue<unsigned int>& v) override { Fixed(kDWordTag, v.Get(), 4); }
  void Visit(const View::ScalarValue<int>& v) override {
    Fixed(kSDWordTag, static_cast<uint32_t>(v.Get()), 4);
  }
  void Visit(const View::ScalarValue<unsigned long long>& v) override {
    Fixed(kQWordTag, v.Get(), 8);
  }
  void Visit(const View::ScalarValue<long long>& v) override {
    Fixed(kSQWordTag, static_cast<uint64_t>(v.Get()), 8);
  }
  void Visit(const View::ScalarValue<double>& v) override {
    const double value = v.Get();
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Fixed(kDoubleTag, bits, 8);
  }
  void Visit(const View::ComplexValue<BlobValue>& v) override { encoder_.Blob(v.Get()); }
  void Visit(const View::ComplexValue<GuidValue>& v) override {
    const GuidValue& guid = v.Get();
    uint8_t* at = out_.Room(17);
    at[0] = kGuidTag;
    Little(at + 1, guid.data1, 4);
    Little(at + 5, guid.data2, 2);
    Little(at + 7, guid.data3, 2);
    std::memcpy(at + 9, guid.data4, 8);
    out_.Used(17);
  }
  void Visit(const View::ComplexValue<StringValue>& v) override { encoder_.String(v.Get()); }
  void Visit(const View::ComplexValue<Common::Error>& v) override { encoder_.Error(v.Get()); }
  void Visit(const View::ArrayValue& v) override {
    Marker(kArray);
    v.ForEach(static_cast<ItemProcessor<const View::Unit>&>(*this));
  }
  void Visit(const View::CompositeValue& v) override {
    Marker(kComposite);
    v.ForEach(static_cast<ItemProcessor<const View::Property>&>(*this));
  }

 private:
  // Names up to this many bytes are written by the walk.
  static constexpr uint32_t kShortName = 64;

  static void Little(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
  }

  void Marker(uint8_t marker) {
    *out_.Room(1) = marker;
    out_.Used(1);
  }
  void Fixed(uint8_t tag, uint64_t value, int bytes) {
    uint8_t* at = out_.Room(9);
    at[0] = tag;
    Little(at + 1, value, bytes);
    out_.Used(1 + static_cast<uint32_t>(bytes));
  }

  // The marker and the name as a String value, when the name is short ASCII (its UTF-16 the
  // bytes widened); false, with nothing written, for any other name.
  bool ShortName(uint8_t marker, const NameKey& name) {
    const char* text = name.Text();
    uint8_t* at = out_.Room(6 + 2 * kShortName);
    uint8_t* units = at + 6;
    uint32_t n = 0;
    for (; text[n] != 0; ++n) {
      const auto c = static_cast<unsigned char>(text[n]);
      if (c >= 0x80 || n == kShortName) return false;
      units[2 * n] = c;
      units[2 * n + 1] = 0;
    }
    at[0] = marker;
    at[1] = kStringTag;
    Little(at + 2, 2 * n, 4);
    out_.Used(6 + 2 * n);
    return true;
  }

  MD5HashConsumer& out_;
  BinaryDataProvider encoder_;
};

}  // namespace

MD5HashConsumer::MD5HashConsumer() = default;

void MD5HashConsumer::Consume(const void* data, uint32_t length) {
  if (length <= kBufferBytes - buffered_) {
    // The encoder's tags, counts and fixed-size values, each a copy of a size known here.
    uint8_t* to = buffer_ + buffered_;
    switch (length) {
      case 1:
        *to = *static_cast<const uint8_t*>(data);
        break;
      case 4:
        std::memcpy(to, data, 4);
        break;
      case 16:
        std::memcpy(to, data, 16);
        break;
      default:
        std::memcpy(to, data, length);
    }
    buffered_ += length;
    return;
  }
  Spill();
  Common::Md5Update(context_, static_cast<const uint8_t*>(data), length);
}

void MD5HashConsumer::Spill() {
  if (!started_) {
    Common::Md5Init(context_);
    started_ = true;
  }
  Common::Md5Update(context_, buffer_, buffered_);
  buffered_ = 0;
}

std::array<uint8_t, 16> MD5HashConsumer::Digest() {
  std::array<uint8_t, 16> digest{};
  if (!started_) {
    Common::Md5(buffer_, buffered_, digest.data());
  } else {
    Spill();
    Common::Md5Final(context_, digest.data());
  }
  buffered_ = 0;
  started_ = false;
  return digest;
}

std::array<uint8_t, 16> UnitHash(const View::Unit& unit) {
  MD5HashConsumer consumer;
  EncodingWalk(consumer).Walk(unit);
  return consumer.Digest();
}

}  // namespace Por::Util
