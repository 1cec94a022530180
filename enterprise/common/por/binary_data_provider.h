// The writer of the canonical byte encoding of units: a walker that turns each walk event into
// bytes for a consumer, and UnitToBlob.
#pragma once

#include <cstdint>

#include "enterprise/common/por/hierarchy_walker.h"

namespace Por::Util {

// The markers of the structural events and the tags of the value kinds 0 to 14.
namespace EncodingTag {
enum : uint8_t {
  kBeginUnit = 'U',
  kEnd = 'E',
  kProperty = 'P',
  kTrait = 'T',
  kArray = 'A',
  kComposite = 'C',
  kNilTag = 0,
  kBooleanTag = 1,
  kByteTag = 2,
  kSByteTag = 3,
  kWordTag = 4,
  kSWordTag = 5,
  kDWordTag = 6,
  kSDWordTag = 7,
  kQWordTag = 8,
  kSQWordTag = 9,
  kDoubleTag = 10,
  kBlobTag = 11,
  kGuidTag = 12,
  kStringTag = 13,
  kErrorTag = 14,
};
}  // namespace EncodingTag

// Receives an encoding in order, in pieces whose boundaries carry no meaning. Called on the
// encoding thread.
class BinaryDataConsumer : private Common::NonCopyable {
 public:
  virtual ~BinaryDataConsumer() = default;
  virtual void Consume(const void* data, uint32_t length) = 0;
};

// Writes each event as its marker or tagged value (little-endian numbers, UTF-16LE texts, names
// written like String values) to a borrowed consumer. Keeps no state of its own. A Blob of 2^32
// bytes or more, or a String of 2^31 code units or more, does not fit the encoding's counts and
// raises 0xfa0001; errors of the consumer and of the error blob writer pass through.
class BinaryDataProvider : public UnitWalker {
 public:
  explicit BinaryDataProvider(BinaryDataConsumer& consumer) : consumer_(consumer) {}

  void BeginUnit() override;
  void End() override;
  void Property(const NameKey& name) override;
  void Trait(const NameKey& name) override;
  void Nil() override;
  void Boolean(bool value) override;
  void Byte(unsigned char value) override;
  void SByte(signed char value) override;
  void Word(unsigned short value) override;
  void SWord(short value) override;
  void DWord(unsigned int value) override;
  void SDWord(int value) override;
  void QWord(unsigned long long value) override;
  void SQWord(long long value) override;
  void Double(double value) override;
  void Blob(const BlobValue& value) override;
  void Guid(const GuidValue& value) override;
  void String(const StringValue& value) override;
  void Error(const Common::Error& value) override;
  void Array(const View::ArrayValue& value) override;
  void Composite(const View::CompositeValue& value) override;

 private:
  void Put(uint8_t byte);
  void Counted(uint8_t tag, const void* data, uint64_t length, const char* function);
  // The name as a String value.
  void Name(const NameKey& name);

  BinaryDataConsumer& consumer_;
};

// Appends the canonical byte encoding of the unit to `out` (callers pass an empty vector). The
// unit must not change meanwhile; errors of the walk leave what was written so far in `out`.
void UnitToBlob(const View::Unit& unit, BlobValue& out);

}  // namespace Por::Util
