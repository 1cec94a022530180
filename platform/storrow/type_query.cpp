// Recognising type queries and reading an object's type name.
#include "platform/storrow/type_query.h"

#include <string_view>

#include "enterprise/common/por/unit_visitors.h"

namespace Storrow {
namespace {

const Por::NameKey kIs("Is");

// Takes the value of a String unit; other kinds leave nothing.
class StringValueReader : public Por::View::NullVisitor {
 public:
  using NullVisitor::Visit;
  void Visit(const Por::View::ComplexValue<Por::StringValue>& value) override {
    text = value.Get();
  }
  std::optional<std::u16string> text;
};

std::optional<std::u16string> StringOf(const Por::View::Unit& unit) {
  StringValueReader reader;
  unit.Accept(reader);
  return reader.text;
}

// Stops at the first property: all it answers is whether there is one.
class AnyProperty : public Por::ItemProcessor<const Por::View::Property> {
 public:
  bool Process(const Por::View::Property&) override { return found = true; }
  bool found = false;
};

class CompositeWithoutProperties : public Por::View::NullVisitor {
 public:
  using NullVisitor::Visit;
  void Visit(const Por::View::CompositeValue& value) override {
    AnyProperty any;
    value.ForEach(any);
    answer = !any.found;
  }
  bool answer = false;
};

// Counts the traits seen, up to two, and reads the first one while it is at hand (a trait is
// borrowed only for the call).
class FirstTraits : public Por::ItemProcessor<const Por::View::Trait> {
 public:
  bool Process(const Por::View::Trait& trait) override {
    if (count++ == 0) {
      firstIsNamedIs = std::string_view(trait.Name().Text()) == kIs.Text();
      firstText = StringOf(trait.Value());
    }
    return count > 1;
  }
  int count = 0;
  bool firstIsNamedIs = false;
  std::optional<std::u16string> firstText;
};

}  // namespace

std::optional<std::u16string> TypeQueryName(const Por::View::Unit& pattern) {
  CompositeWithoutProperties shape;
  pattern.Accept(shape);
  if (!shape.answer) return std::nullopt;
  FirstTraits traits;
  pattern.Traits().ForEach(traits);
  if (traits.count != 1 || !traits.firstIsNamedIs) return std::nullopt;
  return traits.firstText;
}

std::optional<std::u16string> ObjectTypeName(const Por::View::Unit& object, bool& several) {
  FirstTraits traits;
  object.Traits().Find(kIs, traits);
  several = traits.count > 1;
  return traits.firstText;
}

}  // namespace Storrow
