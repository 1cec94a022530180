// Test support: numbered objects of a type and a size, and stores of them written in this
// process, for the tests of replies, pulls and reports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/value_accessors.h"
#include "enterprise/common/por/unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/storrow/store_database.h"
#include "platform/storrow/store_writer.h"

namespace ViewhostTesting {

// Object `i` of the type `type` (its trait "Is"), keyed by `i`, whose property "Text" holds
// `textSize` characters (its number first, so that no two are alike).
inline std::unique_ptr<Por::Construction::Unit> MakeObject(
    const Por::Construction::UnitFactory& factory, uint32_t i, const std::u16string& type,
    size_t textSize = 16) {
  Por::GuidValue guid{};
  guid.data1 = i;
  guid.data2 = 0x7e57;
  std::unique_ptr<Por::Construction::Unit> key = factory.CreateGuid(guid);
  Por::Util::AddTrait(*key, Por::NameKey("PrimaryKey"), factory.CreateNil(), factory);
  std::unique_ptr<Por::Construction::Unit> object = factory.CreateComposite();
  Por::Util::SetProperty(*object, Por::NameKey("ID"), std::move(key), factory);
  std::u16string text = Common::Utf8ToUtf16(std::to_string(i) + ":");
  text.resize(std::max(textSize, text.size()), u'x');
  Por::Util::SetProperty(*object, Por::NameKey("Text"), factory.CreateString(text), factory);
  Por::Util::AddTrait(*object, Por::NameKey("Is"), factory.CreateString(type), factory);
  return object;
}

// The number that MakeObject gave `object`, read from its text; UINT32_MAX for another object.
inline uint32_t ObjectNumber(const Por::View::Unit& object) {
  const Por::View::Property* text = Por::Util::FindConstProperty(object, Por::NameKey("Text"));
  if (!text) return UINT32_MAX;
  Dml::StringGetter getter;
  Dml::StringGetterAdaptor adaptor(getter);
  try {
    text->Value().Accept(adaptor);
  } catch (...) {
    return UINT32_MAX;
  }
  const Por::StringValue* value = getter.GetResult();
  uint32_t number = 0;
  size_t i = 0;
  for (; value && i < value->size() && (*value)[i] >= u'0' && (*value)[i] <= u'9'; ++i) {
    number = number * 10 + static_cast<uint32_t>((*value)[i] - u'0');
  }
  return value && i > 0 && i < value->size() && (*value)[i] == u':' ? number : UINT32_MAX;
}

// Puts objects `first` to `first + count - 1` as MakeObject makes them into the store at
// `store` in one transaction, creating the store when `create`.
inline void PutObjects(const std::string& store, bool create,
                       const Por::Construction::UnitFactory& factory, uint32_t first,
                       uint32_t count, const std::u16string& type, size_t textSize) {
  const auto put = [&](Storrow::StoreWriter& writer) {
    for (uint32_t i = first; i < first + count; ++i) {
      writer.Put(*MakeObject(factory, i, type, textSize));
    }
  };
  if (create) {
    std::unique_ptr<Storrow::StoreDatabase> db = Storrow::StoreDatabase::Create(store);
    // A new store of many objects is written faster with its pages in memory until the end.
    db->Execute("PRAGMA cache_size=-262144", Common::MakeLineTag("test_objects", "Put", __LINE__));
    db->Execute("PRAGMA temp_store=MEMORY", Common::MakeLineTag("test_objects", "Put", __LINE__));
    Storrow::StoreWriter::Write(*db, put);
  } else {
    Storrow::StoreWriter::Write(store, put);
  }
}

}  // namespace ViewhostTesting
