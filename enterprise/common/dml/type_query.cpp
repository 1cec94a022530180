// The query for every object of one type, and how a pattern or an object tells its type.
#include "enterprise/common/dml/type_query.h"

#include <string_view>

#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/utils.h"

namespace Dml {
namespace {

const Por::NameKey kTypeTrait("Is");

// Takes the value of a String unit; other kinds leave nothing.
class StringValueReader : public Por::View::NullVisitor {
 public:
  using NullVisitor::Visit;
  void Visit(const Por::View::ComplexValue<Por::StringValue>& value) override {
    text = value.Get();
  }
  std::optional<std::u16string> text;
};

// Counts the traits, up to two, and reads the first while it is at hand (a trait is borrowed
// only for the call).
class FirstTrait : public Por::ItemProcessor<const Por::View::Trait> {
 public:
  bool Process(const Por::View::Trait& trait) override {
    if (count++ == 0) {
      namedType = std::string_view(trait.Name().Text()) == kTypeTrait.Text();
      StringValueReader reader;
      trait.Value().Accept(reader);
      text = reader.text;
    }
    return count > 1;
  }
  int count = 0;
  bool namedType = false;
  std::optional<std::u16string> text;
};

}  // namespace

std::unique_ptr<Por::Construction::Unit> MakeTypePattern(
    const std::u16string& type, const Por::Construction::UnitFactory& factory) {
  std::unique_ptr<Por::Construction::Unit> pattern = factory.CreateComposite();
  Por::Util::AddTrait(*pattern, kTypeTrait, factory.CreateString(type), factory);
  return pattern;
}

std::optional<std::u16string> TypePatternName(const Por::View::Unit& pattern) {
  if (!Por::Util::IsComposite(pattern) || Por::Util::HasProperties(pattern)) return std::nullopt;
  FirstTrait trait;
  pattern.Traits().ForEach(trait);
  if (trait.count != 1 || !trait.namedType) return std::nullopt;
  return trait.text;
}

std::optional<std::u16string> ObjectTypeName(const Por::View::Unit& object, bool& several) {
  FirstTrait trait;
  object.Traits().Find(kTypeTrait, trait);
  several = trait.count > 1;
  return trait.text;
}

ViewSpec MakeTypeQuery(const std::u16string& type, const Por::Construction::UnitFactory& factory) {
  ViewSpec query;
  query.Pattern = MakeTypePattern(type, factory);
  return query;
}

}  // namespace Dml
