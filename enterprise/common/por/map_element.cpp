// Map lookups over view and construction units, written once for both layers.
#include "enterprise/common/por/map_element.h"

#include <cstring>
#include <string>

#include "core/common/utf.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/value_access.h"

namespace Por {
namespace {

// Finds the value stored under a key and returns a borrowed pointer to it, with one set of
// templates serving both layers through the aliases declared here. Find sends a MapElementFinder
// into the unit: a composite is searched by property name, while an array is scanned with a fresh
// KeyValueAccessor for each element. In both cases the property found ends in a ResultObserver,
// whose pointer stays null when there is none. Other kinds fall through to the layer's
// NullVisitor.
struct ViewLayer {
  using Unit = const View::Unit;
  using Property = const View::Property;
  using Composite = const View::CompositeValue;
  using Array = const View::ArrayValue;
  using Visitor = View::NullVisitor;
};

// Must offer the same names as ViewLayer, since the templates use them all. Without const here,
// the result is a unit the caller may change.
struct ConstructionLayer {
  using Unit = Construction::Unit;
  using Property = Construction::Property;
  using Composite = Construction::CompositeValue;
  using Array = Construction::ArrayValue;
  using Visitor = Construction::NullVisitor;
};

// Keeps the value unit of the property it is given and stops.
template <class L>
class ResultObserver : public ItemProcessor<typename L::Property> {
 public:
  bool Process(typename L::Property& property) override {
    // Points into the map itself, so it is good only while the map keeps this property.
    result = &property.Value();
    return true;
  }
  typename L::Unit* result = nullptr;
};

// The text of a "first" value; any kind but String reads as the empty text.
std::string KeyText(const View::Unit& unit) {
  // Static, so the fallback text outlives the getter that may hand it out.
  static const StringValue kEmpty;
  using Getter =
      Util::Detail::UnitValueGetter<StringValue, Util::Detail::ComplexValueTag,
                                    Util::TypeMismatchHandlers::ReturnFailSafeValue<StringValue>>;
  Getter getter{Util::TypeMismatchHandlers::ReturnFailSafeValue<StringValue>(kEmpty)};
  View::Detail::UnitVisitorAdaptor<Getter> adaptor(getter);
  unit.Accept(adaptor);
  return Common::Utf16ToUtf8(*getter.GetResult());
}

// One array element: when it is a composite whose "first" matches, its "second" is the result.
template <class L>
class KeyValueAccessor : public L::Visitor, public ItemProcessor<typename L::Property> {
 public:
  KeyValueAccessor(const NameKey& key, ResultObserver<L>& observer)
      : key_(key), observer_(observer) {}

  using L::Visitor::Visit;
  void Visit(typename L::Composite& composite) override {
    static const NameKey kFirst("first");
    static const NameKey kSecond("second");
    // Find calls Process below before it returns, so `matched` is settled for the next line.
    // Without a "first" it stays false, even for an empty key.
    composite.Find(kFirst, static_cast<ItemProcessor<typename L::Property>&>(*this));
    if (matched) composite.Find(kSecond, observer_);
  }
  bool Process(typename L::Property& first) override {
    // Both sides are UTF-8 here. A "first" of DWord 5 reads as "", so it matches the empty key but
    // not "5".
    matched = std::strcmp(KeyText(first.Value()).c_str(), key_.Text()) == 0;
    return true;
  }

  bool matched = false;

 private:
  const NameKey& key_;
  ResultObserver<L>& observer_;
};

template <class L>
class ArrayItemsProcessor : public ItemProcessor<typename L::Unit> {
 public:
  ArrayItemsProcessor(const NameKey& key, ResultObserver<L>& observer)
      : key_(key), observer_(observer) {}
  bool Process(typename L::Unit& element) override {
    // A new accessor for each element starts with `matched` false; an element that is no composite
    // leaves it so, and the scan goes on.
    KeyValueAccessor<L> accessor(key_, observer_);
    element.Accept(static_cast<typename L::Visitor&>(accessor));
    return accessor.matched;  // the first match decides, even without a "second"
  }

 private:
  const NameKey& key_;
  ResultObserver<L>& observer_;
};

template <class L>
class MapElementFinder : public L::Visitor {
 public:
  explicit MapElementFinder(const NameKey& key) : key_(key) {}

  using L::Visitor::Visit;
  void Visit(typename L::Composite& composite) override { composite.Find(key_, observer); }
  void Visit(typename L::Array& array) override {
    ArrayItemsProcessor<L> items(key_, observer);
    array.ForEach(items);
  }

  ResultObserver<L> observer;

 private:
  const NameKey& key_;
};

template <class L>
typename L::Unit* Find(typename L::Unit* unit, const NameKey& key) {
  if (unit == nullptr) return nullptr;
  MapElementFinder<L> finder(key);
  unit->Accept(static_cast<typename L::Visitor&>(finder));
  // The finder dies here, but the pointer refers to a unit owned by the map.
  return finder.observer.result;
}

}  // namespace

const View::Unit* FindMapElement(const View::Unit* unit, const NameKey& key) {
  return Find<ViewLayer>(unit, key);
}

Construction::Unit* FindMapElement(Construction::Unit* unit, const NameKey& key) {
  return Find<ConstructionLayer>(unit, key);
}

}  // namespace Por
