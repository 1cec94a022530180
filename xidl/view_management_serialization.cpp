// The view management records' fields as child elements, and their type-name lists.
#include "xidl/view_management_serialization.h"

#include <memory>
#include <vector>

#include "core/common/error.h"
#include "enterprise/serialize/por_serialization.h"

namespace Serialization {

namespace {

using Dml::ViewManagement::Subscription;
using Dml::ViewManagement::SubscriptionContent;
using Dml::ViewManagement::SubscriptionSpec;
using Dml::ViewManagement::Topic;
using Dml::ViewManagement::TopicID;
using Dml::ViewManagement::TopicSpec;
using Dml::ViewManagement::ViewUpdate;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;

// A list with a single trait. The type name is text that travels in the packets, so it has to stay
// the same when the C++ type is renamed or moved.
MetaInfoList TypeNameList(const char* typeName) {
  return std::make_shared<const std::vector<MetaInfoTrait>>(
      std::vector<MetaInfoTrait>{{"Is", "StringValue", typeName}});
}

// Built before main in this order, and only read afterwards.
const MetaInfoList kViewSpecInfo = TypeNameList("Dml::ViewSpec");
const MetaInfoList kViewUpdateInfo = TypeNameList("Dml::ViewManagement::ViewUpdate");
const MetaInfoList kSubscriptionSpecInfo = TypeNameList("Dml::ViewManagement::SubscriptionSpec");
const MetaInfoList kSubscriptionInfo = TypeNameList("Dml::ViewManagement::Subscription");
const MetaInfoList kTopicSpecInfo = TypeNameList("Dml::ViewManagement::TopicSpec");
const MetaInfoList kTopicIdInfo = TypeNameList("Dml::ViewManagement::TopicID");
const MetaInfoList kTopicInfo = TypeNameList("Dml::ViewManagement::Topic");
const MetaInfoList kSubscriptionContentInfo =
    TypeNameList("Dml::ViewManagement::SubscriptionContent");

// Every field is written under an option guard; only a nested record asks for the value 2.
void WriteNumber(Serializer& serializer, const char* name, uint32_t value) {
  ScopedSerializerOption option(serializer);
  serializer.Write(Tag(name), value);
}

// The unit goes into an element of its own. A null unit is passed on as well, so the field is not
// left out. Locals end in reverse order, so the element is closed while the option guard still
// holds.
void WriteUnitField(Serializer& serializer, const char* name, const UnitPointer& unit) {
  ScopedSerializerOption option(serializer);
  ScopedTagWriter field(serializer, Tag(name));
  Por::Serialization::WriteUnit(serializer, unit);
}

// A record nested in another gets version 2 unless the enclosing element already is written
// at option 2; its type-name list ends its element in either case.
template <class Record>
void WriteRecordField(Serializer& serializer, const char* name, const Record& record) {
  ScopedSerializerOption option(serializer);
  // The version and the type-name list have to be in the tag before the ScopedTagWriter takes it.
  // When Set(2) returns false, the version stays as Tag made it.
  Tag tag(name);
  if (option.Set(2)) tag.version = 2;
  tag.metainfo = GetTypeMetaInfo<Record>();
  ScopedTagWriter field(serializer, tag);
  WriteValue(serializer, record);
}

// The tag is handed to the vector's WriteValue instead of being opened here. The single ViewUpdate
// items are written by WriteCurrent at the end of the file.
template <class Value>
void WriteVectorField(Serializer& serializer, const char* name, const std::vector<Value>& values) {
  ScopedSerializerOption option(serializer);
  WriteValue(serializer, Tag(name), values);
}

// Runs the reading of one field. A peer may leave a field out or send one that cannot be
// decoded: the field then keeps what it held and the record's other fields are still read, so
// the error is dropped here on purpose.
template <class Read>
void ReadField(Read read) {
  // Only Common::Error is dropped; other exceptions, such as std::bad_alloc, still leave the
  // reader. Fields read before the failing one keep their new values.
  try {
    read();
  } catch (const Common::Error&) {
  }
}

void ReadNumber(Deserializer& deserializer, const char* name, uint32_t& value) {
  ReadField([&] { deserializer.Read(Tag(name), value); });
}

// The unit is read into a local and assigned only after ReadUnit has returned, so an error on the
// way leaves the record's unit alone. When ReadUnit leaves the local null, the field becomes null.
// The record then shares the object that was read, but as const.
void ReadUnitField(Deserializer& deserializer, const char* name, UnitPointer& unit) {
  ReadField([&] {
    ScopedTagReader field(deserializer, Tag(name));
    std::shared_ptr<Por::Construction::Unit> read;
    Por::Serialization::ReadUnit(deserializer, read);
    unit = std::move(read);
  });
}

// Opening the field comes first: if that throws, the vector is not touched.
template <class Value>
void ReadVectorField(Deserializer& deserializer, const char* name, std::vector<Value>& values) {
  ReadField([&] {
    ScopedTagReader field(deserializer, Tag(name));
    ReadValue(deserializer, values);
  });
}

}  // namespace

// Each specialization must be declared ahead of the first use that would instantiate the template
// for its type, as WriteRecordField does below. The lists are built during static initialization,
// so a static initializer in another file must not rely on them.
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewSpec>() {
  return kViewSpecInfo;
}
template <>
const MetaInfoList& GetTypeMetaInfo<ViewUpdate>() {
  return kViewUpdateInfo;
}
template <>
const MetaInfoList& GetTypeMetaInfo<SubscriptionSpec>() {
  return kSubscriptionSpecInfo;
}
template <>
const MetaInfoList& GetTypeMetaInfo<Subscription>() {
  return kSubscriptionInfo;
}
template <>
const MetaInfoList& GetTypeMetaInfo<TopicSpec>() {
  return kTopicSpecInfo;
}
template <>
const MetaInfoList& GetTypeMetaInfo<TopicID>() {
  return kTopicIdInfo;
}
template <>
const MetaInfoList& GetTypeMetaInfo<Topic>() {
  return kTopicInfo;
}
template <>
const MetaInfoList& GetTypeMetaInfo<SubscriptionContent>() {
  return kSubscriptionContentInfo;
}

// The names and the order of the fields are the packet's format, and the reader of the same record
// asks for them in the same order. A change on one side needs the same change on the other.
Serializer& WriteValue(Serializer& serializer, const Dml::ViewSpec& record) {
  WriteUnitField(serializer, "Pattern", record.Pattern);
  WriteUnitField(serializer, "Options", record.Options);
  return serializer;
}

Serializer& WriteValue(Serializer& serializer, const ViewUpdate& record) {
  WriteNumber(serializer, "Type", record.Type);
  WriteUnitField(serializer, "Key", record.Key);
  WriteUnitField(serializer, "PackedUpdate", record.PackedUpdate);
  return serializer;
}

Serializer& WriteValue(Serializer& serializer, const TopicID& record) {
  WriteNumber(serializer, "Subscriber", record.Subscriber);
  WriteNumber(serializer, "Interest", record.Interest);
  return serializer;
}

// Interest is a whole ViewSpec and so goes through WriteRecordField, which adds the version and
// the type-name list; Subscription is a plain number.
Serializer& WriteValue(Serializer& serializer, const TopicSpec& record) {
  WriteNumber(serializer, "Subscription", record.Subscription);
  WriteRecordField(serializer, "Interest", record.Interest);
  return serializer;
}

Serializer& WriteValue(Serializer& serializer, const Topic& record) {
  WriteRecordField(serializer, "ID", record.ID);
  WriteVectorField(serializer, "Content", record.Content);
  return serializer;
}

Serializer& WriteValue(Serializer& serializer, const SubscriptionSpec&) { return serializer; }

Serializer& WriteValue(Serializer& serializer, const Subscription& record) {
  WriteNumber(serializer, "ID", record.ID);
  return serializer;
}

Serializer& WriteValue(Serializer& serializer, const SubscriptionContent& record) {
  WriteVectorField(serializer, "TopicUpdates", record.TopicUpdates);
  return serializer;
}

// Errors are dropped field by field, so this returns normally even if nothing could be read; the
// caller sees only fields that have not changed.
Deserializer& ReadValue(Deserializer& deserializer, Dml::ViewSpec& record) {
  ReadUnitField(deserializer, "Pattern", record.Pattern);
  ReadUnitField(deserializer, "Options", record.Options);
  return deserializer;
}

Deserializer& ReadValue(Deserializer& deserializer, ViewUpdate& record) {
  ReadNumber(deserializer, "Type", record.Type);
  ReadUnitField(deserializer, "Key", record.Key);
  ReadUnitField(deserializer, "PackedUpdate", record.PackedUpdate);
  return deserializer;
}

Deserializer& ReadValue(Deserializer& deserializer, TopicID& record) {
  ReadNumber(deserializer, "Subscriber", record.Subscriber);
  ReadNumber(deserializer, "Interest", record.Interest);
  return deserializer;
}

Deserializer& ReadValue(Deserializer& deserializer, Topic& record) {
  // There are two levels of guarding. The inner ReadValue drops errors of Subscriber and Interest
  // one by one, so an ID without Interest still sets Subscriber. The outer guard covers the ID
  // element itself, after which Content is still tried.
  ReadField([&] {
    ScopedTagReader field(deserializer, Tag("ID"));
    ReadValue(deserializer, record.ID);
  });
  ReadVectorField(deserializer, "Content", record.Content);
  return deserializer;
}

Deserializer& ReadValue(Deserializer& deserializer, Subscription& record) {
  ReadNumber(deserializer, "ID", record.ID);
  return deserializer;
}

Deserializer& ReadValue(Deserializer& deserializer, SubscriptionContent& record) {
  ReadVectorField(deserializer, "TopicUpdates", record.TopicUpdates);
  return deserializer;
}

// Writes the update that the iterator stands on as one item element, with the fields from the
// WriteValue for ViewUpdate above. `item` must be a named local, since a temporary would close the
// element before the fields are written.
template <>
void ValueIterator<ViewUpdate>::WriteCurrent(Serializer& serializer) {
  ScopedTagWriter item(serializer, kItemTag);
  WriteValue(serializer, *current_);
}

}  // namespace Serialization
