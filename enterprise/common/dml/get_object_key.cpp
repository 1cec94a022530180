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
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/value_type.h"

namespace Dml {
namespace {

constexpr char kSource[] = "enterprise/common/dml/get_object_key";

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

// Whether the name is the literal's text; stops at the first byte that differs, so neither text
// is measured first.
template <size_t N>
bool NameIs(const Por::NameKey& name, const char (&literal)[N]) {
  const char* text = name.Text();
  for (size_t i = 0; i < N; ++i) {
    if (text[i] != literal[i]) return false;
  }
  return true;
}

class KeyTraitProbe : public Por::ItemProcessor<const Por::View::Trait> {
 public:
  bool Process(const Por::View::Trait& trait) override {
    found = NameIs(trait.Name(), "PrimaryKey") || NameIs(trait.Name(), "ForeignKey");
    return found;
  }
  bool found = false;
};

// The first two levels of the layered walk, where keys nearly always are, without its layers:
// the root, then the elements or properties of a root container in order.
class ShallowKeySearch : public Por::View::NullVisitor,
                         public Por::ItemProcessor<const Por::View::Property>,
                         public Por::ItemProcessor<const Por::View::Unit> {
 public:
  explicit ShallowKeySearch(ExtractKeyObject& extract) : extract_(extract) {}
  using Por::View::NullVisitor::Visit;
  void Visit(const Por::View::ArrayValue& array) override {
    array.ForEach(static_cast<Por::ItemProcessor<const Por::View::Unit>&>(*this));
  }
  void Visit(const Por::View::CompositeValue& composite) override {
    composite.ForEach(static_cast<Por::ItemProcessor<const Por::View::Property>&>(*this));
  }
  bool Process(const Por::View::Property& property) override {
    return extract_.Process(property.Value());
  }
  bool Process(const Por::View::Unit& element) override { return extract_.Process(element); }

 private:
  ExtractKeyObject& extract_;
};

}  // namespace

// Units carry few traits: one pass over them, comparing names in place, costs less than a search.
bool ExtractKeyObject::Process(const Por::View::Unit& unit) {
  current_ = &unit;
  unit.Traits().ForEach(*this);
  return key_ != nullptr;
}

bool ExtractKeyObject::Process(const Por::View::Trait& trait) {
  if (!NameIs(trait.Name(), "PrimaryKey")) return false;
  const Por::View::Unit& value = trait.Value();
  key_ = Por::Util::GetValueTypeIndex(value) == Por::Util::ValueKind::Nil ? current_ : &value;
  return true;
}

const Por::View::Unit& GetObjectKey(const Por::View::Unit& object) {
  ExtractKeyObject extract;
  if (!extract.Process(object)) {
    ShallowKeySearch shallow(extract);
    object.Accept(shallow);
    // Deeper levels, if any, through the walk itself (which looks at the first two again).
    if (extract.Key() == nullptr) Por::LayeredUnitWalk(object, extract);
  }
  if (extract.Key() == nullptr) {
    throw Common::MakeTraceLevelError(ERROR_OBJECT_KEY_NOT_FOUND,
                                      Common::LookupMessage(Common::Msg::DmlObjectKeyNotFound),
                                      Common::MakeLineTag(kSource, "GetObjectKey", __LINE__), 1);
  }
  return *extract.Key();
}

bool HasKeyTrait(const Por::View::Unit& unit) {
  KeyTraitProbe probe;
  unit.Traits().ForEach(probe);
  return probe.found;
}

Common::Guid GetKeyId(const Por::View::Unit& key) {
  const Por::Util::ValueTypeIndex kind = Por::Util::GetValueTypeIndex(key);
  if (kind == Por::Util::ValueKind::Guid && !HasKeyTrait(key)) {
    GuidGetter getter;
    GuidGetterAdaptor adaptor(getter);
    key.Accept(adaptor);
    return *getter.GetResult();
  }
  // A time stamp must never change an object's identity. Only a composite can hold one.
  if (kind != Por::Util::ValueKind::Composite) {
    return GuidFromBytes(Por::Util::UnitHash(key).data());
  }
  const Por::View::PropertyRemovingUnitDecorator withoutTimeStamp(key, kTimeStamp);
  const auto digest = Por::Util::UnitHash(withoutTimeStamp);
  return GuidFromBytes(digest.data());
}

std::u16string GetObjectIdText(const Por::View::Unit& object) {
  return IdText(GetKeyId(GetObjectKey(object)));
}

std::u16string GetKeyIdText(const Por::View::Unit& key) { return IdText(GetKeyId(key)); }

}  // namespace Dml
