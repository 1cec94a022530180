// Units in serialized elements: the fallback form and the hand-over to the extensions.
#include "enterprise/serialize/por_serialization.h"

#include "enterprise/common/por/binary_data_provider.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/unit_building_walker.h"

namespace Por::Serialization {

const ::Serialization::Tag kIsEmptyTag("is_empty");
const ::Serialization::Tag kValueTag("value");

::Serialization::Serializer& WriteUnit(::Serialization::Serializer& serializer,
                                       const View::Unit* unit) {
  // The cast from void* is valid only if the writer registered itself already converted to
  // PorAwareSerializer*; no pointer adjustment happens here.
  if (auto* aware =
          static_cast<PorAwareSerializer*>(serializer.CastByName(kPorAwareSerializerKey))) {
    // The empty tag means that the unit belongs to the current element, not to a named child.
    return aware->Write(::Serialization::Tag(), unit);
  }
  if (unit == nullptr) return serializer.Write(kIsEmptyTag, true);
  serializer.Write(kIsEmptyTag, false);
  BlobValue bytes;
  Util::UnitToBlob(*unit, bytes);
  return serializer.Write(kValueTag, bytes);
}

::Serialization::Serializer& WriteUnit(::Serialization::Serializer& serializer,
                                       const std::shared_ptr<const View::Unit>& unit) {
  return WriteUnit(serializer, unit.get());
}

std::unique_ptr<Construction::Unit> ReadUnit(::Serialization::Deserializer& deserializer) {
  std::unique_ptr<Construction::Unit> unit;
  if (auto* aware =
          static_cast<PorAwareDeserializer*>(deserializer.CastByName(kPorAwareDeserializerKey))) {
    aware->Read(::Serialization::Tag(), unit);
    return unit;
  }
  bool isEmpty = true;
  deserializer.Read(kIsEmptyTag, isEmpty);
  // "value" is not looked up when the flag is set, so an element without a unit needs no such
  // child.
  if (isEmpty) return unit;
  BlobValue bytes;
  deserializer.Read(kValueTag, bytes);
  // May still be null: an empty "value" gives no unit even though the flag said there is one.
  return Util::BlobToUnit(bytes, Construction::GetInMemoryUnitFactory());
}

void ReadUnit(::Serialization::Deserializer& deserializer,
              std::shared_ptr<Construction::Unit>& unit) {
  // The assignment happens after the read has returned, so an error leaves `unit` holding its old
  // value.
  unit = ReadUnit(deserializer);
}

}  // namespace Por::Serialization

namespace Serialization {

template <>
void ValueIterator<std::shared_ptr<const Por::View::Unit>>::WriteCurrent(Serializer& serializer) {
  // The scope closes the "item" when it ends. Moving on to the next element is left to the caller,
  // through Advance.
  ScopedTagWriter item(serializer, kItemTag);
  Por::Serialization::WriteUnit(serializer, *current_);
}

}  // namespace Serialization
