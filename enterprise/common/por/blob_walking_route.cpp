// Replaying the canonical byte encoding as walk events, with every length checked against the
// bytes that remain before it is read.
#include "enterprise/common/por/blob_walking_route.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/por/array_value_holder.h"
#include "enterprise/common/por/ascii_units.h"
#include "enterprise/common/por/composite_value_holder.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/unit_accumulator.h"
#include "enterprise/common/por/unit_building_walker.h"

namespace Por::Util {
namespace {

constexpr char kSource[] = "enterprise/common/por/blob_walking_route";

// The fixed payload sizes of the value tags 0 to 14; -1 for the counted ones.
constexpr int kPayload[15] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 8, -1, 16, -1, -1};

uint64_t ReadLittleEndian(const uint8_t* bytes, int size) {
  uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One load per field on the usual host; the size is a constant at most calls.
    switch (size) {
      case 1:
        return bytes[0];
      case 2: {
        uint16_t v;
        std::memcpy(&v, bytes, 2);
        return v;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, bytes, 4);
        return v;
      }
      case 8:
        std::memcpy(&value, bytes, 8);
        return value;
      default:
        break;
    }
  }
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// What Array and Composite pass: the reader has no value, only the marker.
const View::ArrayValue& NoElements() {
  static const ArrayValueHolder empty;
  return empty;
}

const View::CompositeValue& NoProperties() {
  static const CompositeValueHolder empty;
  return empty;
}

// Names shorter than this many code units are decoded on the stack.
constexpr uint32_t kShortName = 64;
// A String buffer larger than this is not kept for the thread's next decoding.
constexpr size_t kKeptTextCapacity = 64 * 1024;

// The String buffer a thread's decodings reuse: a reader takes it and gives it back at its end,
// so a decoding nested in a walker's call finds none and makes its own.
StringValue& SpareText() {
  thread_local StringValue spare;
  return spare;
}

// Where a reader's events go: any walker, with the nesting read from an optional gauge.
struct WalkerSink {
  UnitWalker& target;
  const NestingGauge* gauge;
  void BeginUnit() { target.BeginUnit(); }
  void Array() { target.Array(NoElements()); }
  void Composite() { target.Composite(NoProperties()); }
  bool TooDeep(uint64_t maxDepth) const { return gauge && gauge->Depth() > maxDepth; }
};

// Straight into an accumulator: no walker between, names handed over, the depth read inline.
struct AccumulatorSink {
  UnitAccumulator& target;
  void BeginUnit() {}
  void Array() { target.Array(); }
  void Composite() { target.Composite(); }
  bool TooDeep(uint64_t maxDepth) const { return target.Depth() > maxDepth; }
};

template <class Sink>
class Reader {
 public:
  Reader(const BlobWalkingRoute& route, Sink sink, uint64_t maxDepth)
      : data_(route.data),
        length_(route.length),
        sink_(sink),
        walker_(sink.target),
        maxDepth_(maxDepth),
        text_(std::move(SpareText())) {
    SpareText().clear();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (text_.capacity() <= kKeptTextCapacity) SpareText() = std::move(text_);
  }

  void Run() {
    while (position_ < length_) {
      const uint64_t start = position_;
      switch (data_[position_]) {
        case 'U':
          ++position_;
          sink_.BeginUnit();
          break;
        case 'E':
          ++position_;
          walker_.End();
          break;
        case 'A':
          ++position_;
          sink_.Array();
          break;
        case 'C':
          ++position_;
          sink_.Composite();
          break;
        case 'P':
        case 'T':
          Name();
          // A value may follow the name directly; the writer puts a 'U' there instead.
          if (position_ < length_) {
            const uint64_t valueStart = position_;
            if (Value()) CheckDepth(valueStart);
          }
          break;
        default:
          if (!Value()) Corrupt(start);
          break;
      }
      CheckDepth(start);
    }
  }

 private:
  [[noreturn]] void Corrupt(uint64_t at) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::u16string hex;
    hex.reserve(length_ * 2);
    for (uint64_t i = 0; i < length_; ++i) {
      hex.push_back(static_cast<char16_t>(kHex[data_[i] >> 4]));
      hex.push_back(static_cast<char16_t>(kHex[data_[i] & 15]));
    }
    throw ModuleError(Por::Detail::MakeModuleError(ErrorCodes::EncodingCorrupt,
                                                   Common::Msg::PorUnitCorrupted,
                                                   Common::MakeLineTag(kSource, "Follow", 251),
                                                   {hex, Common::Utf8ToUtf16(std::to_string(at))}));
  }

  void CheckDepth(uint64_t at) const {
    if (sink_.TooDeep(maxDepth_)) Corrupt(at);
  }

  uint64_t Remaining() const { return length_ - position_; }

  // A u32 count at `at` and that many bytes after it, all inside the input; else corrupt at
  // `itemStart`.
  uint32_t Count(uint64_t at, uint64_t itemStart) const {
    if (length_ - at < 4) Corrupt(itemStart);
    const auto count = static_cast<uint32_t>(ReadLittleEndian(data_ + at, 4));
    if (length_ - (at + 4) < count) Corrupt(itemStart);
    return count;
  }

  // 'P' or 'T', the name's tag byte (ignored) and the name as a counted UTF-16 text.
  void Name() {
    const uint64_t start = position_;
    const bool property = data_[start] == 'P';
    if (Remaining() < 2) Corrupt(start);
    const uint32_t bytes = Count(start + 2, start);
    const uint8_t* text = data_ + start + 6;
    position_ = start + 6 + bytes;
    // Names are NUL-terminated keys: a NUL inside would cut the name and let a stored unit
    // write into another member.
    if (bytes / 2 < kShortName) {
      // Names are nearly always ASCII: narrowed straight into the key's text.
      char narrow[kShortName];
      if (NarrowAsciiPrefix(text, bytes / 2, narrow) == bytes / 2) {
        Named(property, NameKey(narrow, bytes / 2));
        return;
      }
      char16_t units[kShortName];
      Widen(units, text, bytes);
      if (std::find(units, units + bytes / 2, u'\0') != units + bytes / 2) Corrupt(start);
      units[bytes / 2] = u'\0';
      Named(property, NameKey(units));
    } else {
      Text(text, bytes);
      if (text_.find(u'\0') != StringValue::npos) Corrupt(start);
      Named(property, NameKey(text_.c_str()));
    }
  }

  void Named(bool property, NameKey&& name) {
    if (property) {
      walker_.Property(std::move(name));
    } else {
      walker_.Trait(std::move(name));
    }
  }

  // The whole code units of `bytes` bytes, little-endian; an odd last byte is skipped.
  static void Widen(char16_t* out, const uint8_t* data, uint32_t bytes) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, data, bytes / 2 * sizeof(char16_t));
    } else {
      for (uint32_t i = 0; i < bytes / 2; ++i) {
        out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
      }
    }
  }

  // The same into text_, which the walker only borrows for the call.
  void Text(const uint8_t* data, uint32_t bytes) {
    text_.resize(bytes / 2);
    Widen(text_.data(), data, bytes);
  }

  // A tagged value at the position: false without moving when the byte is no value tag.
  bool Value() {
    const uint64_t start = position_;
    const uint8_t tag = data_[start];
    if (tag > 14) return false;
    const uint8_t* payload = data_ + start + 1;
    if (kPayload[tag] >= 0) {
      if (Remaining() - 1 < static_cast<uint64_t>(kPayload[tag])) Corrupt(start);
      position_ = start + 1 + kPayload[tag];
      const uint64_t bits = ReadLittleEndian(payload, kPayload[tag] > 8 ? 0 : kPayload[tag]);
      switch (tag) {
        case 0:
          walker_.Nil();
          break;
        case 1:
          walker_.Boolean(bits != 0);
          break;
        case 2:
          walker_.Byte(static_cast<unsigned char>(bits));
          break;
        case 3:
          walker_.SByte(static_cast<signed char>(bits));
          break;
        case 4:
          walker_.Word(static_cast<unsigned short>(bits));
          break;
        case 5:
          walker_.SWord(static_cast<short>(bits));
          break;
        case 6:
          walker_.DWord(static_cast<unsigned int>(bits));
          break;
        case 7:
          walker_.SDWord(static_cast<int>(bits));
          break;
        case 8:
          walker_.QWord(bits);
          break;
        case 9:
          walker_.SQWord(static_cast<long long>(bits));
          break;
        case 10: {
          double value;
          std::memcpy(&value, &bits, sizeof value);
          walker_.Double(value);
          break;
        }
        case 12: {
          GuidValue guid;
          guid.data1 = static_cast<uint32_t>(ReadLittleEndian(payload, 4));
          guid.data2 = static_cast<uint16_t>(ReadLittleEndian(payload + 4, 2));
          guid.data3 = static_cast<uint16_t>(ReadLittleEndian(payload + 6, 2));
          std::memcpy(guid.data4, payload + 8, 8);
          walker_.Guid(guid);
          break;
        }
      }
      return true;
    }
    const uint32_t bytes = Count(start + 1, start);
    const uint8_t* content = payload + 4;
    position_ = start + 5 + bytes;
    switch (tag) {
      case 11:
        walker_.Blob(BlobValue(content, content + bytes));
        break;
      case 13:
        Text(content, bytes);
        walker_.String(text_);
        break;
      case 14:
        walker_.Error(Common::Error::FromBlob(content, bytes));
        break;
    }
    return true;
  }

  const uint8_t* data_;
  uint64_t length_;
  Sink sink_;
  decltype(Sink::target)& walker_;  // where names and values go
  uint64_t maxDepth_;
  StringValue text_;  // the thread's spare buffer while this reader runs
  uint64_t position_ = 0;
};

}  // namespace

void BlobWalkingRoute::Follow(UnitWalker& walker) const {
  Reader<WalkerSink>(*this, WalkerSink{walker, nullptr}, 0).Run();
}

void BlobWalkingRoute::Follow(UnitWalker& walker, const NestingGauge& gauge,
                              uint64_t maxDepth) const {
  Reader<WalkerSink>(*this, WalkerSink{walker, &gauge}, maxDepth).Run();
}

// Here rather than beside the building walker, so that the reader feeds the accumulator
// directly: the same events as through UnitBuildingWalker and the accumulator as gauge.
std::unique_ptr<Construction::Unit> BuildUnitFromBytes(const uint8_t* data, uint64_t length,
                                                       const Construction::UnitFactory& factory) {
  UnitAccumulator accumulator(factory);
  Reader<AccumulatorSink>(BlobWalkingRoute{data, length}, AccumulatorSink{accumulator},
                          kMaxDecodedNesting)
      .Run();
  return accumulator.GetUnit();
}

}  // namespace Por::Util
