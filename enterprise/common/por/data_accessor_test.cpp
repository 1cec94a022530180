// Data accessors over composite and array maps, with the errors of the final Get.
#include "enterprise/common/por/data_accessor.h"

#include <gtest/gtest.h>

#include <memory>

#include "enterprise/common/por/const_data_accessor.h"
#include "enterprise/common/por/map_element.h"
#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"

namespace Por {
namespace {

using namespace Por::Testing;

// Tests keyed lookup in maps and the accessors built on it. Maps come in two shapes: a composite,
// whose property names are the keys, and an array of composites, each with its key in "first" and
// its value in "second". The lookup is tested alone first, then through chains of the read-only
// and the changeable accessor. Both accessors stay silent while a chain is built and raise only
// when the final unit is demanded, so the tests check validity and the raised record separately.
constexpr char kConstAccessor[] = "enterprise/common/por/const_data_accessor";

// One entry of an array map: `first` is the key and `second` the value.
UnitPtr Pair(UnitPtr first, UnitPtr second) {
  return Composite(Named{"first", std::move(first)}, Named{"second", std::move(second)});
}

TEST(MapElementTest, CompositeAndArrayMaps) {
  // "Max" sits one level down, under "LimitOptions". The lookup searches only the map it is given,
  // so asking this composite for "Max" finds nothing.
  UnitPtr composite = Composite(Named{"LimitOptions", Composite(Named{"Max", DWord(7)})});
  // The first entry with a matching key decides. "b" gives 2 and not the later 3, and "lone" gives
  // nothing, because its first match has no second and the later entry with 4 is not consulted.
  UnitPtr array = Array(DWord(1),                                 // no composite: skipped
                        Composite(Named{"second", DWord(0)}),     // no first: no match
                        Pair(Str(u"b"), DWord(2)),                //
                        Pair(Str(u"b"), DWord(3)),                // later duplicate
                        Composite(Named{"first", Str(u"lone")}),  // match without second
                        Pair(Str(u"lone"), DWord(4)),             // never reached
                        Pair(DWord(5), DWord(6)));                // first no String: ""
  UnitPtr scalar = DWord(1);
  const struct {
    const View::Unit* map;
    NameKey key;
    const char* found;  // null: nothing
  } cases[] = {
      {composite.get(), "LimitOptions", "Composite Property(Max) Begin DWord(7) End"},
      {composite.get(), "Max", nullptr},
      {array.get(), "b", "DWord(2)"},
      {array.get(), "c", nullptr},
      {array.get(), "lone", nullptr},
      {array.get(), NameKey(), "DWord(6)"},
      {scalar.get(), "b", nullptr},
      {nullptr, "b", nullptr},
  };
  for (const auto& c : cases) {
    // Null is a valid map argument that yields null, which is what lets accessors chain past a
    // missing key.
    const View::Unit* found = FindMapElement(c.map, c.key);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << c.key.Text();
    } else {
      ASSERT_NE(found, nullptr) << c.key.Text();
      EXPECT_EQ(Content(*found), c.found) << c.key.Text();
    }
  }
}

TEST(ConstDataAccessorTest, ChainsAndTheirErrors) {
  UnitPtr map = Composite(Named{"a", Array(Pair(Str(u"b"), Composite(Named{"c", DWord(1)})))});
  ConstDataAccessor whole(*map);
  EXPECT_TRUE(whole.IsValid());
  whole.EnsureUnitIsValid();
  // Compares addresses: the accessor hands out the very unit it was given, not a copy.
  EXPECT_EQ(&whole.Get(), map.get());

  // The steps cross both map shapes: "a" is a composite property, "b" an array entry and "c" a
  // property of that entry's value.
  ConstDataAccessor c = whole.MapElement("a").MapElement("b").MapElement("c");
  ASSERT_TRUE(c.IsValid());
  EXPECT_EQ(Content(c.Get()), "DWord(1)");

  // The first missing key travels along the chain.
  ConstDataAccessor missing = whole.MapElement("x").MapElement("b").MapElement("c");
  EXPECT_FALSE(missing.IsValid());
  // Although "b" and "c" are asked for after the failure, the error names 'x', the first key that
  // was not found.
  Raised r = RaisedBy([&] { missing.Get(); });
  ASSERT_TRUE(r.module);
  ExpectRecord(r.error, 0xfa0020, "POR: Element 'x' cannot be found.",
               {kConstAccessor, "EnsureUnitIsValid", 125}, 0);

  // An accessor that owns its tree keeps it alive and reports from the other line.
  ConstDataAccessor owned(std::shared_ptr<const View::Unit>(Composite(Named{"a", Nil()})));
  ConstDataAccessor inner = owned.MapElement("a");
  ConstDataAccessor gone = owned.MapElement("zz");
  // Replaces the accessor that owned the tree. `inner` must still be readable afterwards, so an
  // accessor derived from an owning one has to share in the ownership.
  owned = ConstDataAccessor(*map);
  EXPECT_EQ(Content(inner.Get()), "Nil");
  r = RaisedBy([&] { gone.EnsureUnitIsValid(); });
  ASSERT_TRUE(r.module);
  ExpectRecord(r.error, 0xfa0020, "POR: Element 'zz' cannot be found.",
               {kConstAccessor, "EnsureUnitIsValid", 122}, 0);
}

TEST(DataAccessorTest, ReachesChangeableUnits) {
  UnitPtr map = Composite(Named{"a", Array(Pair(Str(u"k"), DWord(1)))});
  DataAccessor value = DataAccessor(map.get()).MapElement("a").MapElement("k");
  ASSERT_TRUE(value.IsValid());
  EXPECT_EQ(Content(value.Get()), "DWord(1)");
  // Get must return the unit inside the map itself, so that changes made through it reach the
  // tree.
  EXPECT_EQ(&value.Get(), FindMapElement(FindMapElement(map.get(), "a"), "k"));

  // Three ways to become invalid: a key missing from an array, a key missing from a composite with
  // a further step after it, and null from the start. All three raise the same record, which names
  // no key, unlike that of the read-only accessor.
  for (DataAccessor invalid :
       {DataAccessor(map.get()).MapElement("a").MapElement("nope"),
        DataAccessor(map.get()).MapElement("zz").MapElement("k"), DataAccessor(nullptr)}) {
    EXPECT_FALSE(invalid.IsValid());
    Raised r = RaisedBy([&] { invalid.Get(); });
    ASSERT_TRUE(r.module);
    ExpectRecord(r.error, 0xfa0016, "POR: The array element cannot be found.",
                 {"enterprise/common/por/data_accessor", "EnsureUnitIsValid", 70}, 1);
  }
}

}  // namespace
}  // namespace Por
