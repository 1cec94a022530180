// Vectors in serialized elements: the "vector" element of "item" children, the hand-over to
// writers that take whole containers, and the type-name metadata that marks a nested record.
//
// Writing and reading a vector of units under "Content":
//   Serialization::WriteValue(out, Serialization::Tag("Content"), units);
//   {
//     Serialization::ScopedTagReader content(in, Serialization::Tag("Content"));
//     Serialization::ReadValue(in, units);
//   }
#pragma once

#include <memory>
#include <vector>

#include "enterprise/serialize/por_serialization.h"
#include "enterprise/serialize/serializer.h"

namespace Serialization {

// The process-wide type-name list of a record type (one trait "Is", type "StringValue", the
// record's full type name). Built before main and never changed; any thread may read it.
// Defined beside each record type that travels nested in another element.
template <class Record>
const MetaInfoList& GetTypeMetaInfo();

// How one element type of a container is written and read as the content of an "item".
// Specialized for units here and for each record type that travels in containers.
template <class Value>
struct ItemTraits;

template <>
struct ItemTraits<std::shared_ptr<const Por::View::Unit>> {
  using Value = std::shared_ptr<const Por::View::Unit>;
  // Unit items carry neither version nor metainfo.
  static constexpr bool kRecord = false;
  static void Write(Serializer& serializer, const Value& unit) {
    Por::Serialization::WriteUnit(serializer, unit);
  }
  static void Read(Deserializer& deserializer, Value& unit) {
    std::shared_ptr<Por::Construction::Unit> read;
    Por::Serialization::ReadUnit(deserializer, read);
    unit = std::move(read);
  }
};

// The traits of a record type with WriteValue and ReadValue overloads in this namespace and a
// type-name list: its items get version 2 (unless already written at option 2) and its list.
template <class Record>
struct RecordItemTraits {
  static constexpr bool kRecord = true;
  static void Write(Serializer& serializer, const Record& record) {
    WriteValue(serializer, record);
  }
  static void Read(Deserializer& deserializer, Record& record) { ReadValue(deserializer, record); }
};

// Writes `values` under `containerTag`: through the writer's container extension when it offers
// one, else as the element of `containerTag` holding "vector" with one "item" per element in
// order. Errors of the serializer leave the call.
template <class Value>
Serializer& WriteValue(Serializer& serializer, const Tag& containerTag,
                       const std::vector<Value>& values) {
  if (auto* aware = static_cast<ContainerAwareSerializer*>(
          serializer.CastByName(kContainerAwareSerializerKey))) {
    ValueIterator<Value> elements(values.begin(), values.end());
    aware->WriteContainer(containerTag, elements);
    return serializer;
  }
  ScopedTagWriter container(serializer, containerTag);
  ScopedTagWriter vector(serializer, kVectorTag);
  for (const Value& value : values) {
    ScopedSerializerOption option(serializer);
    Tag item = kItemTag;
    if constexpr (ItemTraits<Value>::kRecord) {
      if (option.Set(2)) item.version = 2;
      item.metainfo = GetTypeMetaInfo<Value>();
    }
    ScopedTagWriter itemWriter(serializer, item);
    ItemTraits<Value>::Write(serializer, value);
  }
  return serializer;
}

// Reads the "vector" child of the entered element into `values`: empties it, then appends one
// element per leading "item" child (a default value first, then filled). The first child that is
// no "item" ends the loop. An item that cannot be read raises, leaving the elements read so far
// and the unfilled last one.
template <class Value>
Deserializer& ReadValue(Deserializer& deserializer, std::vector<Value>& values) {
  ScopedTagReader vector(deserializer, kVectorTag);
  values.clear();
  const Tag item(kItemTag.name, true);
  // Each round consumes one child, so the loop ends with the element's children.
  while (deserializer.CurrentTag() == item) {
    values.emplace_back();
    ScopedTagReader itemReader(deserializer, item);
    ItemTraits<Value>::Read(deserializer, values.back());
  }
  return deserializer;
}

}  // namespace Serialization
