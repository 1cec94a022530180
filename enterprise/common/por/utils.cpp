// Trait, property and kind utilities, each one visitor or item processor on the caller's stack.
#include "enterprise/common/por/utils.h"

#include <utility>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/type_mismatch_visitors.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {
namespace {

// Answers questions about a unit's traits, properties and kind, and edits composites, by sending
// small visitors and item processors into the unit. Unit-level property functions use Accept to
// reach the composite, and a processor then picks the item during Find or ForEach; trait functions
// go straight to the unit's traits. Results come back through public fields read after the walk.
// Lookups return pointers or references into the unit, whereas functions that add things take
// ownership of what they are given or copy it first.
constexpr char kSource[] = "enterprise/common/por/utils";

// The trait errors are plain message records, raised as the unit model's exception.
[[noreturn]] void RaiseTraitError(unsigned code, unsigned message, const NameKey& name,
                                  const char* function, uint32_t line) {
  // The name of the trait is put into the looked-up message text, so the exception tells which
  // trait was concerned.
  const std::u16string text =
      Common::FormatMessage(Common::LookupMessage(message), {Common::MakeU16String(name.Text())});
  throw ModuleError(Common::Error(code, text, Common::MakeLineTag(kSource, function, line)));
}

// Serves two callers: with ForEach it tells whether there is any trait, with Find whether there is
// one of the given name. The first call settles it, so Process returns true to stop.
class HasTraitProcessor : public ItemProcessor<const View::Trait> {
 public:
  bool Process(const View::Trait&) override {
    found = true;
    return true;
  }
  bool found = false;
};

class HasTraitWithValueProcessor : public ItemProcessor<const View::Trait> {
 public:
  explicit HasTraitWithValueProcessor(const View::Unit& value) : value_(value) {}
  bool Process(const View::Trait& trait) override {
    // Uses ValuesEqual, so traits on the trait's own value are ignored, unlike in TraitsIncluded.
    // On a mismatch the search goes on, as a unit may have several traits of one name.
    found = ValuesEqual(trait.Value(), value_);
    return found;
  }
  bool found = false;

 private:
  const View::Unit& value_;
};

// Returns false even after a hit, because only a further call can reveal a duplicate. The second
// trait of the name raises TraitNotUnique from inside the walk, even if both values are equal.
class UniqueTraitProcessor : public ItemProcessor<const View::Trait> {
 public:
  bool Process(const View::Trait& trait) override {
    if (result) {
      RaiseTraitError(ErrorCodes::TraitNotUnique, Common::Msg::PorTraitNotUnique, trait.Name(),
                      "Process", 117);
    }
    result = &trait.Value();
    return false;
  }
  const View::Unit* result = nullptr;
};

class HasPropertiesProcessor : public ItemProcessor<const View::Property> {
 public:
  bool Process(const View::Property&) override {
    found = true;
    return true;
  }
  bool found = false;
};

// Other kinds fall to the empty overrides of NullVisitor, so for them the processor is not called
// and no error arises.
class UnitPropertyEnumerator : public View::NullVisitor {
 public:
  explicit UnitPropertyEnumerator(ItemProcessor<const View::Property>& processor)
      : processor_(processor) {}
  using View::NullVisitor::Visit;
  void Visit(const View::CompositeValue& composite) override { composite.ForEach(processor_); }

 private:
  ItemProcessor<const View::Property>& processor_;
};

class ConstPropertyResolver : public ItemProcessor<const View::Property> {
 public:
  bool Process(const View::Property& property) override {
    // Keeps the address of the unit's own property, not a copy, so the pointer is good only while
    // that property stays in place.
    result = &property;
    return true;
  }
  const View::Property* result = nullptr;
};

class PropertyResolver : public ItemProcessor<Construction::Property> {
 public:
  bool Process(Construction::Property& property) override {
    result = &property;
    return true;
  }
  Construction::Property* result = nullptr;
};

// Handles composites itself and leaves the other kinds to the base class, which is given Composite
// as the expected kind.
class ConstCompositeReader : public View::TypeMismatchThrowingVisitor {
 public:
  explicit ConstCompositeReader(const NameKey& name)
      : TypeMismatchThrowingVisitor(ValueKind::Composite), name_(name) {}
  using View::TypeMismatchThrowingVisitor::Visit;
  void Visit(const View::CompositeValue& composite) override {
    result = FindConstProperty(composite, name_);
  }
  const View::Property* result = nullptr;

 private:
  const NameKey& name_;
};

// Counterpart of ConstCompositeReader for units being built; the property it finds can be changed
// through the pointer.
class CompositeReader : public Construction::CompositeVisitor {
 public:
  explicit CompositeReader(const NameKey& name) : name_(name) {}
  using Construction::CompositeVisitor::Visit;
  void Visit(Construction::CompositeValue& composite) override {
    result = FindProperty(composite, name_);
  }
  Construction::Property* result = nullptr;

 private:
  const NameKey& name_;
};

// Holds the new property until the composite takes it. The move leaves the visitor empty, so one
// visitor serves one Accept; if Visit is not reached, the property is destroyed with the visitor.
class AddPropertyVisitor : public Construction::CompositeVisitor {
 public:
  explicit AddPropertyVisitor(std::unique_ptr<Construction::Property> property)
      : property_(std::move(property)) {}
  using Construction::CompositeVisitor::Visit;
  void Visit(Construction::CompositeValue& composite) override {
    composite.Set(std::move(property_));
  }

 private:
  std::unique_ptr<Construction::Property> property_;
};

class DeletePropertyByNameVisitor : public Construction::CompositeVisitor {
 public:
  explicit DeletePropertyByNameVisitor(const NameKey& name) : name_(name) {}
  using Construction::CompositeVisitor::Visit;
  void Visit(Construction::CompositeValue& composite) override { composite.Remove(name_); }

 private:
  // Borrowed from the caller, which is enough because the visitor lives no longer than the call
  // that creates it.
  const NameKey& name_;
};

}  // namespace

bool HasTraits(const View::Unit& unit) {
  HasTraitProcessor processor;
  unit.Traits().ForEach(processor);
  return processor.found;
}

// A trait counts whatever its value is; HasTraitWithValue is the variant that looks at the value.
bool HasTrait(const View::Unit& unit, const NameKey& name) {
  HasTraitProcessor processor;
  unit.Traits().Find(name, processor);
  return processor.found;
}

bool HasTraitWithValue(const View::Unit& unit, const NameKey& name, const View::Unit& value) {
  HasTraitWithValueProcessor processor(value);
  unit.Traits().Find(name, processor);
  return processor.found;
}

// Returns the value of the one trait with this name and throws both when there is none and when
// there are several. The reference points into the unit, so it must not be used after the trait is
// gone.
const View::Unit& GetUniqueTraitByName(const View::Unit& unit, const NameKey& name) {
  UniqueTraitProcessor processor;
  unit.Traits().Find(name, processor);
  if (!processor.result) {
    RaiseTraitError(ErrorCodes::TraitMissing, Common::Msg::PorTraitNotFound, name,
                    "GetUniqueTraitByName", 845);
  }
  return *processor.result;
}

void AddTrait(Construction::Unit& unit, const NameKey& name,
              std::unique_ptr<Construction::Unit> value, const Construction::UnitFactory& factory) {
  unit.Traits().Add(factory.CreateTrait(name, std::move(value)));
}

// A unit that is not a composite gives false, as does an empty composite.
bool HasProperties(const View::Unit& unit) {
  HasPropertiesProcessor processor;
  UnitPropertyEnumerator enumerator(processor);
  unit.Accept(enumerator);
  return processor.found;
}

// Reaches the composite through the reader, which calls the overload below. Null means that the
// composite has no property of this name.
const View::Property* FindConstProperty(const View::Unit& unit, const NameKey& name) {
  ConstCompositeReader reader(name);
  unit.Accept(reader);
  return reader.result;
}

const View::Property* FindConstProperty(const View::CompositeValue& composite,
                                        const NameKey& name) {
  ConstPropertyResolver resolver;
  composite.Find(name, resolver);
  return resolver.result;
}

Construction::Property* FindProperty(Construction::Unit& unit, const NameKey& name) {
  CompositeReader reader(name);
  unit.Accept(reader);
  return reader.result;
}

Construction::Property* FindProperty(Construction::CompositeValue& composite, const NameKey& name) {
  PropertyResolver resolver;
  composite.Find(name, resolver);
  return resolver.result;
}

// Returns the property and not its value, and null when it is missing, just as FindProperty does.
Construction::Property* GetCompositeValue(Construction::Unit& unit, const NameKey& name) {
  return FindProperty(unit, name);
}

bool HasProperty(const View::Unit& unit, const NameKey& name) {
  return FindConstProperty(unit, name) != nullptr;
}

// Hands a non-null pointer back unchanged, so it can be wrapped around a lookup; null becomes an
// exception that carries the name.
Construction::Property* CheckPropertyValidity(Construction::Property* property,
                                              const NameKey& name) {
  if (!property) {
    throw ModuleError(
        Por::Detail::MakeModuleError(ErrorCodes::PropertyMissing, Common::Msg::PorPropertyNotFound,
                                     Common::MakeLineTag(kSource, "CheckPropertyValidity", 660),
                                     {Common::MakeU16String(name.Text())}));
  }
  return property;
}

Construction::Property& GetProperty(Construction::Unit& unit, const NameKey& name) {
  // The dereference relies on CheckPropertyValidity throwing for null.
  return *CheckPropertyValidity(FindProperty(unit, name), name);
}

// Ownership passes in with the call, so the caller no longer has the property even if Accept
// throws.
void AddProperty(Construction::Unit& unit, std::unique_ptr<Construction::Property> property) {
  AddPropertyVisitor visitor(std::move(property));
  unit.Accept(visitor);
}

void SetProperty(Construction::Unit& unit, const NameKey& name,
                 std::unique_ptr<Construction::Unit> value,
                 const Construction::UnitFactory& factory) {
  AddProperty(unit, factory.CreateProperty(name, std::move(value)));
}

void SetProperty(Construction::Unit& unit, const NameKey& name, const View::Unit& value,
                 const Construction::UnitFactory& factory) {
  // The copy is complete before the unit is changed, so the value may be part of the same unit,
  // for example when one property is copied to another name.
  SetProperty(unit, name, CopyUnit(value, factory), factory);
}

void DeletePropertyByName(Construction::Unit& unit, const NameKey& name) {
  DeletePropertyByNameVisitor visitor(name);
  unit.Accept(visitor);
}

// Gives the caller a composite of its own to change: a new one for a null source, otherwise a
// copy. The kind is checked before copying, so a source of another kind fails without a copy being
// made.
std::unique_ptr<Construction::Unit> CopyOrCreateComposite(
    const View::Unit* source, const Construction::UnitFactory& factory) {
  if (!source) return factory.CreateComposite();
  const ValueTypeIndex kind = GetValueTypeIndex(*source);
  if (kind != ValueKind::Composite) Detail::ThrowTypeMismatch(ValueKind::Composite, kind);
  return CopyUnit(*source, factory);
}

std::unique_ptr<Construction::Unit> CopyOrCreateComposite(
    const std::shared_ptr<const View::Unit>& source, const Construction::UnitFactory& factory) {
  // An empty shared pointer yields null here and so leads to a new composite. The result is a
  // separate unit that does not share ownership with the source.
  return CopyOrCreateComposite(source.get(), factory);
}

// Looks at the kind alone: DWord 1 and DWord 2 have the same type, as do two arrays of different
// lengths.
bool SameType(const View::Unit& a, const View::Unit& b) {
  return GetValueTypeIndex(a) == GetValueTypeIndex(b);
}

bool IsArray(const View::Unit& unit) { return GetValueTypeIndex(unit) == ValueKind::Array; }

bool IsComposite(const View::Unit& unit) { return GetValueTypeIndex(unit) == ValueKind::Composite; }

bool IsSearchableArray(const View::Unit& unit) {
  // The kind is tested first, so traits are searched on arrays only. The presence of the trait
  // decides, not its value.
  return IsArray(unit) && HasTrait(unit, NameKey("Searchable"));
}

}  // namespace Por::Util
