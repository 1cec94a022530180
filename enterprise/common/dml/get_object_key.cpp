// Finding an object's key and turning a key into its identifier and id text.
#include "enterprise/common/dml/get_object_key.h"

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/value_accessors.h"
#include "enterprise/common/por/layered_unit_walk.h"
#include "enterprise/common/por/property_removing_unit_decorator.h"
#include "enterprise/common/por/unit_hash.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_type.h"

namespace Dml {
namespace {

constexpr char kSource[] = "enterprise/common/dml/get_object_key";

const Por::NameKey kPrimaryKey("PrimaryKey");
const Por::NameKey kForeignKey("ForeignKey");
const Por::NameKey kTimeStamp("DmlTimeStamp");

// The digest's bytes in the GUID's layout: bytes 0 to 7 as little-endian fields, then in order.
Common::Guid GuidFromBytes(const uint8_t bytes[16]) {
  Common::Guid guid;
  guid.data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  guid.data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  guid.data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return guid;
}

std::u16string IdText(const Common::Guid& id) { return Common::Widen(Common::GuidToString(id)); }

}  // namespace

bool ExtractKeyObject::Process(const Por::View::Unit& unit) {
  current_ = &unit;
  unit.Traits().Find(kPrimaryKey, *this);
  return key_ != nullptr;
}

bool ExtractKeyObject::Process(const Por::View::Trait& trait) {
  const Por::View::Unit& value = trait.Value();
  key_ = Por::Util::GetValueTypeIndex(value) == Por::Util::ValueKind::Nil ? current_ : &value;
  return true;
}

const Por::View::Unit& GetObjectKey(const Por::View::Unit& object) {
  ExtractKeyObject extract;
  Por::LayeredUnitWalk(object, extract);
  if (extract.Key() == nullptr) {
    throw Common::MakeTraceLevelError(ERROR_OBJECT_KEY_NOT_FOUND,
                                      Common::LookupMessage(Common::Msg::DmlObjectKeyNotFound),
                                      Common::MakeLineTag(kSource, "GetObjectKey", __LINE__), 1);
  }
  return *extract.Key();
}

bool HasKeyTrait(const Por::View::Unit& unit) {
  return Por::Util::HasTrait(unit, kPrimaryKey) || Por::Util::HasTrait(unit, kForeignKey);
}

Common::Guid GetKeyId(const Por::View::Unit& key) {
  if (Por::Util::GetValueTypeIndex(key) == Por::Util::ValueKind::Guid && !HasKeyTrait(key)) {
    GuidGetter getter;
    GuidGetterAdaptor adaptor(getter);
    key.Accept(adaptor);
    return *getter.GetResult();
  }
  // A time stamp must never change an object's identity.
  const Por::View::PropertyRemovingUnitDecorator withoutTimeStamp(key, kTimeStamp);
  const auto digest = Por::Util::UnitHash(withoutTimeStamp);
  return GuidFromBytes(digest.data());
}

std::u16string GetObjectIdText(const Por::View::Unit& object) {
  return IdText(GetKeyId(GetObjectKey(object)));
}

std::u16string GetKeyIdText(const Por::View::Unit& key) { return IdText(GetKeyId(key)); }

}  // namespace Dml
