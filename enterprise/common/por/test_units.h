// Test helpers: short builders of in-memory units, a walker that spells out its events, and a
// unit that logs its destruction.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/utf.h"
#include "enterprise/common/por/hierarchy_walker.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/unit_visitors.h"

namespace Por::Testing {

using UnitPtr = std::unique_ptr<Construction::Unit>;

// Builds unit trees in single expressions and turns units back into text, so that a test can
// compare whole values as strings. The builders share one factory; Array and Composite make an
// empty unit and fill it through a visitor, and Describe walks a finished unit with a
// RecordingWalker. LoggingUnit and Collector let a test observe when a unit dies and what an
// enumeration hands out. The factory is released into a static pointer and never destroyed, so it
// stays usable during static destruction.
inline const Construction::UnitFactory& Factory() {
  static const auto* factory = Construction::CreateInMemoryUnitFactory().release();
  return *factory;
}

inline UnitPtr Nil() { return Factory().CreateNil(); }
inline UnitPtr Bool(bool v) { return Factory().CreateBoolean(v); }
inline UnitPtr Byte(unsigned char v) { return Factory().CreateByte(v); }
inline UnitPtr SByte(signed char v) { return Factory().CreateSByte(v); }
inline UnitPtr Word(unsigned short v) { return Factory().CreateWord(v); }
inline UnitPtr DWord(unsigned int v) { return Factory().CreateDWord(v); }
inline UnitPtr SDWord(int v) { return Factory().CreateSDWord(v); }
inline UnitPtr QWord(unsigned long long v) { return Factory().CreateQWord(v); }
inline UnitPtr Double(double v) { return Factory().CreateDouble(v); }
inline UnitPtr Blob(std::vector<uint8_t> v) { return Factory().CreateBlob(v); }
inline UnitPtr Guid(const GuidValue& v) { return Factory().CreateGuid(v); }
inline UnitPtr Str(const char16_t* v) { return Factory().CreateString(v); }
inline UnitPtr Err(const Common::Error& v) { return Factory().CreateError(v); }

// A (name, unit) pair for Composite and WithTraits: Named{"a", DWord(1)}.
struct Named {
  NameKey name;
  UnitPtr unit;
};

// Takes the elements by value and moves them in, so a named UnitPtr must be passed with std::move.
// Without arguments the result is an empty array.
template <class... Units>
UnitPtr Array(Units... elements) {
  UnitPtr array = Factory().CreateArray();
  struct Filler : Construction::NullVisitor {
    using Construction::NullVisitor::Visit;
    void Visit(Construction::ArrayValue& v) override {
      for (auto& e : *elements) v.PushBack(std::move(e));
    }
    // A local class cannot use the enclosing function's variables, so the list is handed over by
    // pointer, which must be set before Accept runs.
    std::vector<UnitPtr>* elements = nullptr;
  } filler;
  // A unique_ptr cannot be copied out of an initializer list, so the arguments are pushed one by
  // one; the comma fold keeps them in argument order.
  std::vector<UnitPtr> list;
  (list.push_back(std::move(elements)), ...);
  filler.elements = &list;
  array->Accept(filler);
  return array;
}

// Works as Array does, but wraps each pair in a property first. The unit is moved out of the pair,
// so Named is as move-only as its unit.
template <class... Properties>
UnitPtr Composite(Properties... properties) {
  UnitPtr composite = Factory().CreateComposite();
  struct Filler : Construction::NullVisitor {
    using Construction::NullVisitor::Visit;
    void Visit(Construction::CompositeValue& v) override {
      for (auto& p : *properties) v.Set(Factory().CreateProperty(p.name, std::move(p.unit)));
    }
    std::vector<Named>* properties = nullptr;
  } filler;
  std::vector<Named> list;
  (list.push_back(std::move(properties)), ...);
  filler.properties = &list;
  composite->Accept(filler);
  return composite;
}

// Changes the given unit and hands the same one back, so calls nest: WithTraits(Str(u"A"),
// Named{"t", Nil()}) is described as "Begin String(A) Trait(t) Begin Nil End End".
template <class... Traits>
UnitPtr WithTraits(UnitPtr unit, Traits... traits) {
  (unit->Traits().Add(Factory().CreateTrait(traits.name, std::move(traits.unit))), ...);
  return unit;
}

// Spells out walk events, e.g. "Begin Array Begin DWord(1) End End".
class RecordingWalker : public Util::UnitWalker {
 public:
  std::string events;

  void BeginUnit() override { Add("Begin"); }
  void End() override { Add("End"); }
  void Property(const NameKey& name) override { Add(std::string("Property(") + name.Text() + ")"); }
  void Trait(const NameKey& name) override { Add(std::string("Trait(") + name.Text() + ")"); }
  void Nil() override { Add("Nil"); }
  void Boolean(bool v) override { Add(v ? "Boolean(true)" : "Boolean(false)"); }
  // The character types are promoted to int by to_string, so 65 gives "Byte(65)" and not a letter.
  void Byte(unsigned char v) override { Add("Byte(" + std::to_string(v) + ")"); }
  void SByte(signed char v) override { Add("SByte(" + std::to_string(v) + ")"); }
  void Word(unsigned short v) override { Add("Word(" + std::to_string(v) + ")"); }
  void SWord(short v) override { Add("SWord(" + std::to_string(v) + ")"); }
  void DWord(unsigned int v) override { Add("DWord(" + std::to_string(v) + ")"); }
  void SDWord(int v) override { Add("SDWord(" + std::to_string(v) + ")"); }
  void QWord(unsigned long long v) override { Add("QWord(" + std::to_string(v) + ")"); }
  void SQWord(long long v) override { Add("SQWord(" + std::to_string(v) + ")"); }
  // Six decimals: 0.5 becomes "Double(0.500000)", and values that differ only beyond them give the
  // same text.
  void Double(double v) override { Add("Double(" + std::to_string(v) + ")"); }
  // Only the size is recorded, so blobs of equal length but different bytes look alike.
  void Blob(const BlobValue& v) override { Add("Blob(" + std::to_string(v.size()) + ")"); }
  // Only data1 is recorded; values that differ in their other fields look alike.
  void Guid(const GuidValue& v) override { Add("Guid(" + std::to_string(v.data1) + ")"); }
  void String(const StringValue& v) override { Add("String(" + Common::Utf16ToUtf8(v) + ")"); }
  void Error(const Common::Error& v) override { Add("Error(" + std::to_string(v.GetCode()) + ")"); }
  void Array(const View::ArrayValue&) override { Add("Array"); }
  void Composite(const View::CompositeValue&) override { Add("Composite"); }

 private:
  void Add(const std::string& event) {
    // The space goes before every event but the first, so expected strings have none at the end.
    if (!events.empty()) events += ' ';
    events += event;
  }
};

// The walk events of a unit: a readable fingerprint of its value and traits.
inline std::string Describe(const View::Unit& unit) {
  RecordingWalker walker;
  // Puts the value's events ahead of those of the traits; expected strings depend on this order.
  Util::WalkValueFirstGuide guide;
  Util::WalkUnit(unit, guide, walker);
  return walker.events;
}

// The same without the unit's own Begin and End.
inline std::string Content(const View::Unit& unit) {
  RecordingWalker walker;
  Util::WalkValueFirstGuide guide;
  Util::WalkUnitContent(unit, guide, walker);
  return walker.events;
}

// A Nil unit of its own that appends its tag to a log when destroyed, and whose Accept can be
// told to visit nothing.
class LoggingUnit : public Construction::Unit {
 public:
  // The log is borrowed and must outlive the unit; a null log turns the logging off.
  LoggingUnit(std::string tag, std::vector<std::string>* log, bool visits = true)
      : tag_(std::move(tag)), log_(log), visits_(visits) {}
  ~LoggingUnit() override {
    if (log_) log_->push_back(tag_);
  }
  void Accept(View::UnitReader& r) const override {
    if (visits_) r.Visit(nil_);
  }
  void Accept(Modification::UnitWriter& w) override {
    if (visits_) w.Visit(nil_);
  }
  void Accept(Construction::UnitBuilder& b) override {
    if (visits_) b.Visit(nil_);
  }
  const View::Traits& Traits() const override { return traits_; }
  Construction::Traits& Traits() override { return traits_; }

 private:
  // Stays empty whatever is added: a trait passed to Add is destroyed when the call returns.
  struct NoTraits : Construction::Traits {
    void ForEach(ItemProcessor<const View::Trait>&) const override {}
    void Find(const NameKey&, ItemProcessor<const View::Trait>&) const override {}
    void Add(std::unique_ptr<View::Trait>) override {}
    uint32_t Remove(const NameKey&) override { return 0; }
  };
  std::string tag_;
  std::vector<std::string>* log_;
  bool visits_;
  Construction::NilValue nil_;
  NoTraits traits_;
};

inline UnitPtr Logged(std::string tag, std::vector<std::string>* log, bool visits = true) {
  return std::make_unique<LoggingUnit>(std::move(tag), log, visits);
}

// Collects what an enumeration hands out.
template <class T>
class Collector : public ItemProcessor<T> {
 public:
  explicit Collector(size_t stopAfter = 0) : stopAfter_(stopAfter) {}
  bool Process(T& item) override {
    // Keeps addresses only, so the items are valid just as long as their owner holds them.
    items.push_back(&item);
    // True asks the enumeration to stop: with stopAfter 1 the first item ends it, with 0 it runs
    // to the end.
    return stopAfter_ != 0 && items.size() >= stopAfter_;
  }
  std::vector<T*> items;

 private:
  size_t stopAfter_;
};

}  // namespace Por::Testing
