// The in-memory composite: name order, replacement, lookups and the iterator.
#include "enterprise/common/por/composite_value_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise/common/por/test_units.h"

namespace Por {
namespace {

using namespace Testing;

// Exercises the in-memory composite through its public calls: it fills one with SetProperty, then
// compares the enumerated names or the properties a Collector received with what is expected. The
// cases cover both ways Set can place a property, the lookups that miss, early stopping, iterators
// with shared state and the refusal of null. Names is the usual probe, since it shows order,
// duplicates and losses at once.
void SetProperty(CompositeValueHolder& composite, const NameKey& name, UnitPtr value) {
  composite.Set(Factory().CreateProperty(name, std::move(value)));
}

// The const reference and the Collector type select the read-only ForEach. The result lists names
// in stored order without sorting them, so an ordering mistake stays visible.
std::vector<std::string> Names(const View::CompositeValue& composite) {
  Collector<const View::Property> all;
  composite.ForEach(all);
  std::vector<std::string> names;
  for (const View::Property* p : all.items) names.push_back(p->Name().Text());
  return names;
}

// Order follows the UTF-8 bytes taken as unsigned: B (0x42) precedes a (0x61), and the accented
// letter, starting with 0xc3, follows z (0x7a). In the fourth row a, c and d are appended, b is
// inserted by search, the second d replaces the first and e is appended again.
TEST(CompositeValueHolderTest, PropertiesAreSortedBytewise) {
  const struct {
    std::vector<const char16_t*> added;
    std::vector<std::string> expected;
  } cases[] = {
      {{u"b", u"a", u"c"}, {"a", "b", "c"}},
      {{u"ab", u"a", u"B"}, {"B", "a", "ab"}},
      {{u"\u00e9", u"z", u""}, {"", "z", "\xc3\xa9"}},
      // In order, then back into the middle, then the last name again.
      {{u"a", u"c", u"d", u"b", u"d", u"e"}, {"a", "b", "c", "d", "e"}},
      {{u"a", u"b", u"b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    CompositeValueHolder composite;
    for (const char16_t* name : c.added) SetProperty(composite, NameKey(name), Nil());
    EXPECT_EQ(Names(composite), c.expected);
  }
}

TEST(CompositeValueHolderTest, SetReplacesThePropertyOfTheSameName) {
  // Declared before the composite so that it outlives the logged value, which holds a pointer to
  // it.
  std::vector<std::string> log;
  CompositeValueHolder composite;
  SetProperty(composite, "a", Logged("first", &log));
  SetProperty(composite, "b", Nil());
  SetProperty(composite, NameKey(u"a"), DWord(2));
  // Checked while the composite is still alive, so an entry written only at its destruction would
  // come too late.
  EXPECT_EQ(log, std::vector<std::string>{"first"});
  EXPECT_EQ(Names(composite), (std::vector<std::string>{"a", "b"}));
  Collector<const View::Property> found;
  EXPECT_TRUE(std::as_const(composite).Find("a", found));
  // The bounds-checked at(0) turns an empty result into a test failure instead of an invalid read.
  EXPECT_EQ(Describe(found.items.at(0)->Value()), "Begin DWord(2) End");
}

TEST(CompositeValueHolderTest, FindAndRemove) {
  CompositeValueHolder composite;
  SetProperty(composite, "a", DWord(1));
  SetProperty(composite, "c", DWord(3));

  Collector<Construction::Property> missing;
  // The misses take different paths: b lies between the stored names, so the search stops at c and
  // the names differ, whereas d lies past the last name and is rejected without a search.
  EXPECT_FALSE(composite.Find("b", missing));
  EXPECT_FALSE(composite.Find("d", missing));
  EXPECT_FALSE(composite.Find("", missing));
  EXPECT_TRUE(missing.items.empty());
  // The processor's answer does not change whether the property exists.
  Collector<Modification::Property> present(1);
  EXPECT_TRUE(composite.Find("c", present));
  EXPECT_EQ(present.items.size(), 1u);

  // Removing a name that is not there must leave both neighbours in place.
  composite.Remove("b");
  EXPECT_EQ(Names(composite), (std::vector<std::string>{"a", "c"}));
  composite.Remove(NameKey(u"a"));
  EXPECT_EQ(Names(composite), std::vector<std::string>{"c"});
}

TEST(CompositeValueHolderTest, ForEachStopsWhenTheProcessorSaysSo) {
  CompositeValueHolder composite;
  for (const char16_t* name : {u"a", u"b", u"c"}) SetProperty(composite, NameKey(name), Nil());
  // This collector asks to stop at its second item, so c is never handed over.
  Collector<Construction::Property> two(2);
  composite.ForEach(two);
  EXPECT_EQ(two.items.size(), 2u);
}

TEST(CompositeValueHolderTest, Iterators) {
  CompositeValueHolder composite;
  // Without as_const the non-const GetIterator would be chosen, whose iterator has a different
  // type.
  PropertyIterator<const View::Property> empty = std::as_const(composite).GetIterator();
  EXPECT_FALSE(empty.valid(empty.state.get()));

  for (const char16_t* name : {u"c", u"a", u"b"}) SetProperty(composite, NameKey(name), Nil());
  std::string seen;
  // The order matters: valid guards current, which does not check the index itself.
  for (auto it = composite.GetIterator(); it.valid(it.state.get()); it.next(it.state.get())) {
    Construction::Property* p = it.current(it.state.get());
    seen += p->Name().Text();
  }
  EXPECT_EQ(seen, "abc");

  auto copy = std::as_const(composite).GetIterator();
  auto shared = copy;  // copies share one state
  shared.next(shared.state.get());
  // Only shared was advanced, yet copy has moved from a to b as well.
  EXPECT_STREQ(copy.current(copy.state.get())->Name().Text(), "b");
  // From index 1 the three calls give 2, 3 and 3 again, because next does not go beyond the size.
  shared.next(shared.state.get());
  shared.next(shared.state.get());
  shared.next(shared.state.get());  // past the end: nothing
  EXPECT_FALSE(copy.valid(copy.state.get()));
}

TEST(CompositeValueHolderTest, NullPropertyIsRefused) {
  CompositeValueHolder composite;
  SetProperty(composite, "a", Nil());
  try {
    composite.Set(nullptr);
    // Reached only when Set fails to throw.
    FAIL();
  } catch (const ModuleError& e) {
    EXPECT_EQ(e.GetCode(), 0xfa000bu);
    EXPECT_STREQ(e.GetRecord()->file, "enterprise/common/por/composite_value_holder");
    EXPECT_STREQ(e.GetRecord()->function, "Set");
    // This is the literal that Set passes to MakeLineTag, so the two must be changed together.
    EXPECT_EQ(e.GetRecord()->line, 104u);
  }
  // The earlier property is still there because the null check precedes every change.
  EXPECT_EQ(Names(composite), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace Por
