// The numbers and names of the seventeen value kinds, and how a unit's kind is found.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "enterprise/common/por/view.h"

namespace Por::Util {

// A value kind, 0 (Nil) to 16 (Composite); 17 means that no kind has been recorded.
using ValueTypeIndex = uint32_t;

namespace ValueKind {
inline constexpr ValueTypeIndex Nil = 0;
inline constexpr ValueTypeIndex Boolean = 1;
inline constexpr ValueTypeIndex Byte = 2;
inline constexpr ValueTypeIndex SByte = 3;
inline constexpr ValueTypeIndex Word = 4;
inline constexpr ValueTypeIndex SWord = 5;
inline constexpr ValueTypeIndex DWord = 6;
inline constexpr ValueTypeIndex SDWord = 7;
inline constexpr ValueTypeIndex QWord = 8;
inline constexpr ValueTypeIndex SQWord = 9;
inline constexpr ValueTypeIndex Double = 10;
inline constexpr ValueTypeIndex Blob = 11;
inline constexpr ValueTypeIndex Guid = 12;
inline constexpr ValueTypeIndex String = 13;
inline constexpr ValueTypeIndex Error = 14;
inline constexpr ValueTypeIndex Array = 15;
inline constexpr ValueTypeIndex Composite = 16;
inline constexpr ValueTypeIndex None = 17;
}  // namespace ValueKind

// Records the kind of the value it visits (the value interfaces of any layer). Starts at 17.
class GetValueTypeIndexVisitor {
 public:
  ValueTypeIndex index = ValueKind::None;

  void Visit(const View::NilValue&) { index = ValueKind::Nil; }
  void Visit(const View::ScalarValue<bool>&) { index = ValueKind::Boolean; }
  void Visit(const View::ScalarValue<unsigned char>&) { index = ValueKind::Byte; }
  void Visit(const View::ScalarValue<signed char>&) { index = ValueKind::SByte; }
  void Visit(const View::ScalarValue<unsigned short>&) { index = ValueKind::Word; }
  void Visit(const View::ScalarValue<short>&) { index = ValueKind::SWord; }
  void Visit(const View::ScalarValue<unsigned int>&) { index = ValueKind::DWord; }
  void Visit(const View::ScalarValue<int>&) { index = ValueKind::SDWord; }
  void Visit(const View::ScalarValue<unsigned long long>&) { index = ValueKind::QWord; }
  void Visit(const View::ScalarValue<long long>&) { index = ValueKind::SQWord; }
  void Visit(const View::ScalarValue<double>&) { index = ValueKind::Double; }
  void Visit(const View::ComplexValue<BlobValue>&) { index = ValueKind::Blob; }
  void Visit(const View::ComplexValue<GuidValue>&) { index = ValueKind::Guid; }
  void Visit(const View::ComplexValue<StringValue>&) { index = ValueKind::String; }
  void Visit(const View::ComplexValue<Common::Error>&) { index = ValueKind::Error; }
  void Visit(const View::ArrayValue&) { index = ValueKind::Array; }
  void Visit(const View::CompositeValue&) { index = ValueKind::Composite; }
};

// The kind of a value interface of any layer, known at compile time.
template <class Value>
constexpr ValueTypeIndex KindOfType() {
  using V = std::remove_cv_t<Value>;
  if constexpr (std::is_base_of_v<View::NilValue, V>) return ValueKind::Nil;
  if constexpr (std::is_base_of_v<View::ScalarValue<bool>, V>) return ValueKind::Boolean;
  if constexpr (std::is_base_of_v<View::ScalarValue<unsigned char>, V>) return ValueKind::Byte;
  if constexpr (std::is_base_of_v<View::ScalarValue<signed char>, V>) return ValueKind::SByte;
  if constexpr (std::is_base_of_v<View::ScalarValue<unsigned short>, V>) return ValueKind::Word;
  if constexpr (std::is_base_of_v<View::ScalarValue<short>, V>) return ValueKind::SWord;
  if constexpr (std::is_base_of_v<View::ScalarValue<unsigned int>, V>) return ValueKind::DWord;
  if constexpr (std::is_base_of_v<View::ScalarValue<int>, V>) return ValueKind::SDWord;
  if constexpr (std::is_base_of_v<View::ScalarValue<unsigned long long>, V>) {
    return ValueKind::QWord;
  }
  if constexpr (std::is_base_of_v<View::ScalarValue<long long>, V>) return ValueKind::SQWord;
  if constexpr (std::is_base_of_v<View::ScalarValue<double>, V>) return ValueKind::Double;
  if constexpr (std::is_base_of_v<View::ComplexValue<BlobValue>, V>) return ValueKind::Blob;
  if constexpr (std::is_base_of_v<View::ComplexValue<GuidValue>, V>) return ValueKind::Guid;
  if constexpr (std::is_base_of_v<View::ComplexValue<StringValue>, V>) return ValueKind::String;
  if constexpr (std::is_base_of_v<View::ComplexValue<Common::Error>, V>) return ValueKind::Error;
  if constexpr (std::is_base_of_v<View::ArrayValue, V>) return ValueKind::Array;
  if constexpr (std::is_base_of_v<View::CompositeValue, V>) return ValueKind::Composite;
  return ValueKind::None;
}

// The kind of a value, found by the kind recorder.
template <class Value>
ValueTypeIndex KindOfValue(const Value& value) {
  GetValueTypeIndexVisitor visitor;
  visitor.Visit(value);
  return visitor.index;
}

// The unit's kind; 17 for a unit whose Accept visits nothing. Any thread.
ValueTypeIndex GetValueTypeIndex(const View::Unit& unit);

// "nil" .. "composite" for 0 to 16, the decimal digits of any other kind.
std::u16string ValueTypeName(uint32_t kind);

}  // namespace Por::Util
