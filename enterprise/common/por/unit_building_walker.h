// Building units from walk events: the walker that feeds a unit builder, and the decoder of the
// canonical byte encoding built on it.
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/por/hierarchy_walker.h"
#include "enterprise/common/por/unit_builder.h"
#include "enterprise/common/por/unit_factory.h"

namespace Por::Util {

// Forwards every walk event but BeginUnit to the borrowed builder, one to one; Array and
// Composite become the builder's empty array and composite (their values are not read).
class UnitBuildingWalker : public UnitWalker {
 public:
  explicit UnitBuildingWalker(UnitBuilder& builder) : builder_(builder) {}

  void BeginUnit() override {}
  void End() override { builder_.End(); }
  void Property(const NameKey& name) override { builder_.Property(name); }
  void Trait(const NameKey& name) override { builder_.Trait(name); }
  void Nil() override { builder_.Nil(); }
  void Boolean(bool value) override { builder_.Boolean(value); }
  void Byte(unsigned char value) override { builder_.Byte(value); }
  void SByte(signed char value) override { builder_.SByte(value); }
  void Word(unsigned short value) override { builder_.Word(value); }
  void SWord(short value) override { builder_.SWord(value); }
  void DWord(unsigned int value) override { builder_.DWord(value); }
  void SDWord(int value) override { builder_.SDWord(value); }
  void QWord(unsigned long long value) override { builder_.QWord(value); }
  void SQWord(long long value) override { builder_.SQWord(value); }
  void Double(double value) override { builder_.Double(value); }
  void Blob(const BlobValue& value) override { builder_.Blob(value); }
  void Guid(const GuidValue& value) override { builder_.Guid(value); }
  void String(const StringValue& value) override { builder_.String(value); }
  void Error(const Common::Error& value) override { builder_.Error(value); }
  void Array(const View::ArrayValue&) override { builder_.Array(); }
  void Composite(const View::CompositeValue&) override { builder_.Composite(); }

 private:
  UnitBuilder& builder_;
};

// The deepest nesting of units that decoding accepts; deeper input is reported as corrupted, so
// that the recursive algorithms over the result (walking, copying, destroying) stay within the
// stack.
inline constexpr uint64_t kMaxDecodedNesting = 1000;

// Decodes `length` bytes into a new unit made with `factory`: the last root unit the bytes close,
// or null when they close none. Corrupted or too deeply nested input raises 0xfa0021; errors of
// the builder and the factory pass through. Partial units are destroyed on the way out.
// Caller's thread; concurrent decodings share only the factory.
std::unique_ptr<Construction::Unit> BuildUnitFromBytes(const uint8_t* data, uint64_t length,
                                                       const Construction::UnitFactory& factory);
// The inverse of UnitToBlob: null for an empty vector, else BuildUnitFromBytes.
std::unique_ptr<Construction::Unit> BlobToUnit(const BlobValue& bytes,
                                               const Construction::UnitFactory& factory);

}  // namespace Por::Util
