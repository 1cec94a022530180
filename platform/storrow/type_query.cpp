// Reading an object's type name.
#include "platform/storrow/type_query.h"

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

// Counts the traits handed to it, up to two, and reads the first one while it is at hand (a trait
// is borrowed only for the call).
class FirstTraits : public Por::ItemProcessor<const Por::View::Trait> {
 public:
  bool Process(const Por::View::Trait& trait) override {
    if (count++ == 0) {
      StringValueReader reader;
      trait.Value().Accept(reader);
      firstText = reader.text;
    }
    return count > 1;
  }
  int count = 0;
  std::optional<std::u16string> firstText;
};

}  // namespace

std::optional<std::u16string> ObjectTypeName(const Por::View::Unit& object, bool& several) {
  FirstTraits traits;
  object.Traits().Find(kIs, traits);
  several = traits.count > 1;
  return traits.firstText;
}

}  // namespace Storrow
