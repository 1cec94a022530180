// The unit hash over the streamed encoding.
#include "enterprise/common/por/unit_hash.h"

#include <cstring>

namespace Por::Util {
namespace {

// The walk of WalkUnit under the value-first guide, in one object that is the reader and the
// processor of every unit, element, property and trait: BeginUnit, the value (an array's
// elements or a composite's properties each walked in turn), the traits, End.
class EncodingWalk final : public View::UnitReader,
                           public ItemProcessor<const View::Unit>,
                           public ItemProcessor<const View::Property>,
                           public ItemProcessor<const View::Trait> {
 public:
  explicit EncodingWalk(UnitWalker& walker) : walker_(walker) {}

  void Walk(const View::Unit& unit) {
    walker_.BeginUnit();
    unit.Accept(*this);
    unit.Traits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(*this));
    walker_.End();
  }

  bool Process(const View::Unit& element) override {
    Walk(element);
    return false;
  }
  bool Process(const View::Property& property) override {
    walker_.Property(property.Name());
    Walk(property.Value());
    return false;
  }
  bool Process(const View::Trait& trait) override {
    walker_.Trait(trait.Name());
    Walk(trait.Value());
    return false;
  }

  void Visit(const View::NilValue&) override { walker_.Nil(); }
  void Visit(const View::ScalarValue<bool>& v) override { walker_.Boolean(v.Get()); }
  void Visit(const View::ScalarValue<unsigned char>& v) override { walker_.Byte(v.Get()); }
  void Visit(const View::ScalarValue<signed char>& v) override { walker_.SByte(v.Get()); }
  void Visit(const View::ScalarValue<unsigned short>& v) override { walker_.Word(v.Get()); }
  void Visit(const View::ScalarValue<short>& v) override { walker_.SWord(v.Get()); }
  void Visit(const View::ScalarValue<unsigned int>& v) override { walker_.DWord(v.Get()); }
  void Visit(const View::ScalarValue<int>& v) override { walker_.SDWord(v.Get()); }
  void Visit(const View::ScalarValue<unsigned long long>& v) override { walker_.QWord(v.Get()); }
  void Visit(const View::ScalarValue<long long>& v) override { walker_.SQWord(v.Get()); }
  void Visit(const View::ScalarValue<double>& v) override { walker_.Double(v.Get()); }
  void Visit(const View::ComplexValue<BlobValue>& v) override { walker_.Blob(v.Get()); }
  void Visit(const View::ComplexValue<GuidValue>& v) override { walker_.Guid(v.Get()); }
  void Visit(const View::ComplexValue<StringValue>& v) override { walker_.String(v.Get()); }
  void Visit(const View::ComplexValue<Common::Error>& v) override { walker_.Error(v.Get()); }
  void Visit(const View::ArrayValue& v) override {
    walker_.Array(v);
    v.ForEach(static_cast<ItemProcessor<const View::Unit>&>(*this));
  }
  void Visit(const View::CompositeValue& v) override {
    walker_.Composite(v);
    v.ForEach(static_cast<ItemProcessor<const View::Property>&>(*this));
  }

 private:
  UnitWalker& walker_;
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
  BinaryDataProvider provider(consumer);
  EncodingWalk(provider).Walk(unit);
  return consumer.Digest();
}

}  // namespace Por::Util
