// The view management records in serialized elements: their fields as child elements, and the
// type-name lists that mark a record nested in another element or in a container.
//
// A record is written into an element that the caller opens, and read from one it enters:
//   {
//     Serialization::ScopedTagWriter spec(out, Serialization::Tag("spec"));
//     Serialization::WriteValue(out, topicSpec);
//   }
//   {
//     Serialization::ScopedTagReader topic(in, Serialization::Tag("topic", true));
//     Serialization::ReadValue(in, topic);
//   }
#pragma once

#include "enterprise/serialize/containers.h"
#include "enterprise/serialize/serializer.h"
#include "xidl/view_management.h"

namespace Serialization {

// Writers: the record's fields, in declaration order, as children of the open element. Errors
// of the serializer leave the call, except at the closing of an element; the option word is
// restored on the way out.
Serializer& WriteValue(Serializer& serializer, const Dml::ViewSpec& record);
Serializer& WriteValue(Serializer& serializer, const Dml::ViewManagement::ViewUpdate& record);
Serializer& WriteValue(Serializer& serializer, const Dml::ViewManagement::TopicID& record);
Serializer& WriteValue(Serializer& serializer, const Dml::ViewManagement::TopicSpec& record);
Serializer& WriteValue(Serializer& serializer, const Dml::ViewManagement::Topic& record);
Serializer& WriteValue(Serializer& serializer, const Dml::ViewManagement::SubscriptionSpec& record);
Serializer& WriteValue(Serializer& serializer, const Dml::ViewManagement::Subscription& record);
Serializer& WriteValue(Serializer& serializer,
                       const Dml::ViewManagement::SubscriptionContent& record);

// Readers of the records that come back in replies, and of the query a service receives: each
// field is looked up by name among the children of the entered element. A field that is missing
// or cannot be decoded keeps what it held; nothing of the kind is raised.
Deserializer& ReadValue(Deserializer& deserializer, Dml::ViewSpec& record);
Deserializer& ReadValue(Deserializer& deserializer, Dml::ViewManagement::ViewUpdate& record);
Deserializer& ReadValue(Deserializer& deserializer, Dml::ViewManagement::TopicID& record);
Deserializer& ReadValue(Deserializer& deserializer, Dml::ViewManagement::Topic& record);
Deserializer& ReadValue(Deserializer& deserializer, Dml::ViewManagement::Subscription& record);
Deserializer& ReadValue(Deserializer& deserializer,
                        Dml::ViewManagement::SubscriptionContent& record);

template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewSpec>();
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewManagement::ViewUpdate>();
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewManagement::SubscriptionSpec>();
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewManagement::Subscription>();
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewManagement::TopicSpec>();
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewManagement::TopicID>();
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewManagement::Topic>();
template <>
const MetaInfoList& GetTypeMetaInfo<Dml::ViewManagement::SubscriptionContent>();

// Updates travel as container items with version 2 and their type-name list.
template <>
struct ItemTraits<Dml::ViewManagement::ViewUpdate>
    : RecordItemTraits<Dml::ViewManagement::ViewUpdate> {};

// The "item" of one update for writers that take whole containers: no version, no metainfo.
template <>
void ValueIterator<Dml::ViewManagement::ViewUpdate>::WriteCurrent(Serializer& serializer);

}  // namespace Serialization
