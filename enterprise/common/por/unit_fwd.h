// Forward declarations of the unit model's interfaces and the C++ types of its value kinds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/guid.h"

namespace Common {
class Error;
}

namespace Por {

class NameKey;
template <class T>
class ItemProcessor;
template <class P>
struct PropertyIterator;

// The values of the Blob, Guid and String kinds.
using BlobValue = std::vector<uint8_t>;
using GuidValue = Common::GuidTemplate<Common::LittleEndian>;
using StringValue = std::u16string;

namespace View {
class NilValue;
template <class T>
class ScalarValue;
template <class T>
class ComplexValue;
class ArrayValue;
class CompositeValue;
class Property;
class Trait;
class Traits;
class Unit;
class UnitReader;
}  // namespace View

namespace Modification {
class NilValue;
template <class T>
class ScalarValue;
template <class T>
class ComplexValue;
class ArrayValue;
class CompositeValue;
class Property;
class Traits;
class Unit;
class UnitWriter;
}  // namespace Modification

namespace Construction {
class NilValue;
template <class T>
class ScalarValue;
template <class T>
class ComplexValue;
class ArrayValue;
class CompositeValue;
class Property;
class Traits;
class Unit;
class UnitBuilder;
class UnitFactory;
}  // namespace Construction

}  // namespace Por
