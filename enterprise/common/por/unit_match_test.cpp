// Pattern matching: kinds, properties, every operator keyword and the operator errors.
#include "enterprise/common/por/unit_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"

namespace Por::Util {
namespace {

using namespace Por::Testing;

// Exercises MatchPattern with tables of object, pattern and expected outcome, and checks the
// complete error record when an operator cannot be applied. Op, Range and the unit builders put
// the patterns together, and ExpectCases runs the tables that should finish without an error. In
// an operator pattern the carrying unit, often DWord(0), only supplies the kind, while the operand
// decides the outcome. The last test captures what is raised and compares code, message, origin
// and trace level, then checks the order in which traits are applied.
constexpr char kUnitMatch[] = "enterprise/common/por/unit_match";

// A pattern: `unit` carrying the operator trait `op` with `operand`.
UnitPtr Op(UnitPtr unit, const char16_t* op, UnitPtr operand) {
  // The unit comes first because its kind must equal the object's before the operator runs; its
  // own value plays no part unless it is a composite.
  return WithTraits(std::move(unit), Named{NameKey(op), std::move(operand)});
}

// Builds the composite form of a Between operand. The order of the two properties does not matter,
// as the operator looks them up by name.
UnitPtr Range(UnitPtr from, UnitPtr to) {
  return Composite(Named{"From", std::move(from)}, Named{"To", std::move(to)});
}

// One row of a table. The label is printed on failure and is the only thing that identifies the
// row, so it should stay distinct.
struct Case {
  const char* label;
  UnitPtr object;
  UnitPtr pattern;
  bool matches;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the others. An exception from a
// match would still end the whole test.
void ExpectCases(std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPattern(*c.object, *c.pattern), c.matches) << c.label;
  }
}

TEST(UnitMatchTest, KindsValuesAndProperties) {
  std::vector<Case> cases;
  cases.push_back({"nil pattern, composite", Composite(Named{"a", Nil()}), Nil(), true});
  cases.push_back({"nil pattern, dword", DWord(1), Nil(), true});
  // The trait takes away the wildcard role of Nil, so the kind test compares DWord with Nil and
  // fails before AnyValue is reached. The next row has a Nil object and gets through.
  cases.push_back(
      {"nil pattern with operator, dword", DWord(1), Op(Nil(), u"AnyValue", Nil()), false});
  cases.push_back({"nil pattern with operator, nil", Nil(), Op(Nil(), u"AnyValue", Nil()), true});
  cases.push_back({"string equal, object traits ignored", WithTraits(Str(u"x"), Named{"t", Nil()}),
                   Str(u"x"), true});
  cases.push_back({"string differs", Str(u"y"), Str(u"x"), false});
  // The number is 1 on both sides, but the kinds are compared first and no conversion takes place.
  cases.push_back({"kinds differ", QWord(1), DWord(1), false});
  cases.push_back({"array equal", Array(DWord(1)), Array(DWord(1)), true});
  cases.push_back({"array differs", Array(DWord(1)), Array(DWord(2)), false});
  // "zzz" is not compared with "abc": once a scalar pattern has traits, only its operators count,
  // and "a%" accepts the text.
  cases.push_back({"like ignores the pattern's own text", Str(u"abc"),
                   Op(Str(u"zzz"), u"Like", Str(u"a%")), true});
  // The walk goes over the pattern's properties, so "b" on the object is not looked at.
  cases.push_back({"composite property matches",
                   Composite(Named{"a", DWord(1)}, Named{"b", DWord(2)}),
                   Composite(Named{"a", DWord(1)}), true});
  cases.push_back({"composite property missing", Composite(Named{"b", DWord(2)}),
                   Composite(Named{"a", DWord(1)}), false});
  cases.push_back({"composite property differs", Composite(Named{"a", DWord(2)}),
                   Composite(Named{"a", DWord(1)}), false});
  // No traits and no properties leave both stages at their starting value of true, so any
  // composite passes. The next row shows that the kind is still required.
  cases.push_back({"empty composite pattern", Composite(Named{"q", Nil()}), Composite(), true});
  cases.push_back({"empty composite pattern, string", Str(u"q"), Composite(), false});
  // The property "n" is matched recursively: 11 has the kind of DWord(0), and Greater compares it
  // with 10. The 0 itself is not compared.
  cases.push_back({"nested property with operator",
                   Composite(Named{"n", DWord(11)}, Named{"m", Str(u"x")}),
                   Composite(Named{"n", Op(DWord(0), u"Greater", DWord(10))}), true});
  // Greater is strict: 10 against 10 gives order 0, and only 1 is accepted.
  cases.push_back({"nested property with operator, too small", Composite(Named{"n", DWord(10)}),
                   Composite(Named{"n", Op(DWord(0), u"Greater", DWord(10))}), false});
  // The wildcard also works one level down, where the String value meets a plain Nil.
  cases.push_back({"nil property pattern matches any kind", Composite(Named{"n", Str(u"s")}),
                   Composite(Named{"n", Nil()}), true});
  ExpectCases(cases);
}

TEST(UnitMatchTest, ComparisonOperators) {
  std::vector<Case> cases;
  // Two traits on one pattern must both hold. Greater 1 drops 0 and 1, Less 5 drops 5 and 6, which
  // leaves 2 to 4.
  for (unsigned value = 0; value <= 6; ++value) {
    bool inside = value >= 2 && value <= 4;
    cases.push_back({"between Greater 1 and Less 5", DWord(value),
                     WithTraits(DWord(0), Named{"Greater", DWord(1)}, Named{"Less", DWord(5)}),
                     inside});
  }
  // 3 lies between the limits, but the QWord object fails against the DWord carrier before either
  // operator is called.
  cases.push_back({"other kind fails the kind test", QWord(3),
                   WithTraits(DWord(0), Named{"Greater", DWord(1)}, Named{"Less", DWord(5)}),
                   false});
  cases.push_back({"GreaterEqual equal", DWord(5), Op(DWord(0), u"GreaterEqual", DWord(5)), true});
  cases.push_back({"GreaterEqual below", DWord(4), Op(DWord(0), u"GreaterEqual", DWord(5)), false});
  cases.push_back({"LessEqual equal", DWord(5), Op(DWord(0), u"LessEqual", DWord(5)), true});
  cases.push_back({"LessEqual above", DWord(6), Op(DWord(0), u"LessEqual", DWord(5)), false});
  // Here the carrier has the object's kind, so the match reaches the operator, and it is the QWord
  // operand that makes the comparison fail without an error.
  cases.push_back(
      {"Greater operand of another kind", DWord(9), Op(DWord(0), u"Greater", QWord(1)), false});
  // The texts first differ at "c" against "d", which gives order -1, the one value that Less
  // accepts.
  cases.push_back({"Less strings", Str(u"abc"), Op(Str(u""), u"Less", Str(u"abd")), true});
  // An equal value carrying a trait of its own is neither greater nor less.
  cases.push_back({"Greater, equal value with a trait", WithTraits(DWord(5), Named{"k", Nil()}),
                   Op(DWord(0), u"Greater", DWord(5)), false});
  // The counterpart of the row above: the order is 0 despite the trait, which LessEqual accepts
  // and Greater does not.
  cases.push_back({"LessEqual, equal value with a trait", WithTraits(DWord(5), Named{"k", Nil()}),
                   Op(DWord(0), u"LessEqual", DWord(5)), true});
  cases.push_back({"EqualValue ignores traits", WithTraits(DWord(5), Named{"k", Nil()}),
                   Op(DWord(0), u"EqualValue", DWord(5)), true});
  cases.push_back({"EqualValue differs", DWord(4), Op(DWord(0), u"EqualValue", DWord(5)), false});
  // The values run one step past each bound: 0 and 4 fall outside, while the bounds 1 and 3
  // themselves are inside.
  for (unsigned value = 0; value <= 4; ++value) {
    cases.push_back({"Between 1 and 3", DWord(value),
                     Op(DWord(0), u"Between", Range(DWord(1), DWord(3))),
                     value >= 1 && value <= 3});
  }
  // The bounds agree with each other, so no error is raised; the QWord object simply differs in
  // kind from them.
  cases.push_back({"Between, bounds of another kind", QWord(2),
                   Op(QWord(0), u"Between", Range(DWord(1), DWord(3))), false});
  // The operand may also be a map written as an array of first/second pairs. Both bounds are 2, so
  // the range holds exactly one value.
  cases.push_back({"Between over a map array", DWord(2),
                   Op(DWord(0), u"Between",
                      Array(Composite(Named{"first", Str(u"From")}, Named{"second", DWord(2)}),
                            Composite(Named{"first", Str(u"To")}, Named{"second", DWord(2)}))),
                   true});
  // The object sits on the upper bound, where a comparison that counted the extra trait could push
  // it out of the range.
  cases.push_back({"Between, equal value with a trait", WithTraits(DWord(3), Named{"k", Nil()}),
                   Op(DWord(0), u"Between", Range(DWord(1), DWord(3))), true});
  ExpectCases(cases);
}

TEST(UnitMatchTest, ArrayAndTraitOperators) {
  std::vector<Case> cases;
  // A function rather than a variable, because each row needs a unit of its own to take over.
  auto tagged = [] { return WithTraits(DWord(2), Named{"k", Nil()}); };
  cases.push_back({"IncludedInArray", Array(DWord(1), DWord(2)),
                   Op(Array(), u"IncludedInArray", DWord(2)), true});
  // The element is 2 with a trait "k" and the operand is a bare 2: equal as values, different as
  // units. The Value form in the next row accepts the same pair.
  cases.push_back({"IncludedInArray, traits differ", Array(tagged()),
                   Op(Array(), u"IncludedInArray", DWord(2)), false});
  cases.push_back({"ValueIncludedInArray, traits ignored", Array(tagged()),
                   Op(Array(), u"ValueIncludedInArray", DWord(2)), true});
  cases.push_back({"ValueIncludedInArray, missing", Array(DWord(1)),
                   Op(Array(), u"ValueIncludedInArray", DWord(2)), false});
  cases.push_back({"In", DWord(2), Op(DWord(0), u"In", Array(DWord(1), DWord(2))), true});
  cases.push_back({"In, traits differ", tagged(), Op(DWord(0), u"In", Array(DWord(2))), false});
  // An operand that is no array holds nothing, so In is false; HasIntersection raises an error for
  // such an operand.
  cases.push_back({"In, operand no array", DWord(2), Op(DWord(0), u"In", DWord(2)), false});
  cases.push_back(
      {"ValueIn, traits ignored", tagged(), Op(DWord(0), u"ValueIn", Array(DWord(2))), true});
  cases.push_back({"ValueIn, missing", DWord(3), Op(DWord(0), u"ValueIn", Array(DWord(2))), false});
  // Element 1 is not in the operand and the walk goes on; element 2 is, and ends it.
  cases.push_back({"HasIntersection", Array(DWord(1), DWord(2)),
                   Op(Array(), u"HasIntersection", Array(DWord(2), DWord(3))), true});
  cases.push_back({"HasIntersection, traits ignored", Array(tagged()),
                   Op(Array(), u"HasIntersection", Array(DWord(2))), true});
  // With no elements to visit the matcher keeps its initial false.
  cases.push_back({"HasIntersection, empty object", Array(),
                   Op(Array(), u"HasIntersection", Array(DWord(1))), false});
  cases.push_back({"HasIntersection, disjoint", Array(DWord(4)),
                   Op(Array(), u"HasIntersection", Array(DWord(1))), false});

  // The object has two traits of the same name and the wanted value is on the second, so the
  // lookup must not settle on the first "Is" alone.
  cases.push_back({"Is", WithTraits(Composite(), Named{"Is", Str(u"T")}, Named{"Is", Str(u"U")}),
                   Op(Composite(), u"Is", Str(u"U")), true});
  cases.push_back({"Is, other value", WithTraits(Composite(), Named{"Is", Str(u"T")}),
                   Op(Composite(), u"Is", Str(u"U")), false});
  // The trait's value "T" carries a trait "x" of its own, which does not take part in the
  // comparison.
  cases.push_back({"Is, value's traits ignored",
                   WithTraits(Composite(), Named{"Is", WithTraits(Str(u"T"), Named{"x", Nil()})}),
                   Op(Composite(), u"Is", Str(u"T")), true});
  cases.push_back({"PrimaryKey", WithTraits(DWord(1), Named{"PrimaryKey", Nil()}),
                   Op(DWord(0), u"PrimaryKey", Nil()), true});
  cases.push_back({"PrimaryKey missing", DWord(1), Op(DWord(0), u"PrimaryKey", Nil()), false});
  cases.push_back({"ForeignKey", WithTraits(DWord(1), Named{"ForeignKey", Str(u"k")}),
                   Op(DWord(0), u"ForeignKey", Str(u"k")), true});
  cases.push_back({"ForeignKey other value", WithTraits(DWord(1), Named{"ForeignKey", Str(u"k")}),
                   Op(DWord(0), u"ForeignKey", Str(u"j")), false});
  cases.push_back({"Source by value", WithTraits(DWord(1), Named{"Source", Str(u"s")}),
                   Op(DWord(0), u"Source", Str(u"s")), true});
  cases.push_back({"Source other value", WithTraits(DWord(1), Named{"Source", Str(u"s")}),
                   Op(DWord(0), u"Source", Str(u"t")), false});
  // The AnyValue marker sits on the operand, not on the pattern, so "s" is accepted without being
  // named.
  cases.push_back({"Source any value", WithTraits(DWord(1), Named{"Source", Str(u"s")}),
                   Op(DWord(0), u"Source", WithTraits(Nil(), Named{"AnyValue", Nil()})), true});
  // The marker waives the value only: an object with no Source trait still fails.
  cases.push_back({"Source any value, none", DWord(1),
                   Op(DWord(0), u"Source", WithTraits(Nil(), Named{"AnyValue", Nil()})), false});
  cases.push_back({"AnyValue", DWord(7), Op(DWord(0), u"AnyValue", Nil()), true});
  ExpectCases(cases);
}

TEST(UnitMatchTest, LogicalAndTextOperators) {
  std::vector<Case> cases;
  // The inner match of 1 against 2 is false, and its negation makes the row true.
  cases.push_back({"Not", DWord(1), Op(DWord(0), u"Not", DWord(2)), true});
  cases.push_back({"Not, equal", DWord(2), Op(DWord(0), u"Not", DWord(2)), false});
  // The operand is a plain Nil, which matches every object, so negating it leaves nothing that
  // could pass.
  cases.push_back({"Not of nil is never", DWord(2), Op(DWord(0), u"Not", Nil()), false});
  cases.push_back({"Or, empty array", DWord(2), Op(DWord(0), u"Or", Array()), true});
  // A String has no elements, so it is treated like the empty array in the row above rather than
  // raising an error.
  cases.push_back({"Or, no array", DWord(2), Op(DWord(0), u"Or", Str(u"x")), true});
  // The first alternative, 1, fails and the walk continues to 2, which matches.
  cases.push_back(
      {"Or, second alternative", DWord(2), Op(DWord(0), u"Or", Array(DWord(1), DWord(2))), true});
  cases.push_back({"Or, none", DWord(3), Op(DWord(0), u"Or", Array(DWord(1), DWord(2))), false});

  cases.push_back({"Like a_c, abc", Str(u"abc"), Op(Str(u""), u"Like", Str(u"a_c")), true});
  // The underscore stands for exactly one character, and "abbc" has two between "a" and "c".
  cases.push_back({"Like a_c, abbc", Str(u"abbc"), Op(Str(u""), u"Like", Str(u"a_c")), false});
  // If the percent sign takes nothing, "a" matches at the start but "ba" is left over; the match
  // succeeds only when it is extended to cover "ab".
  cases.push_back({"Like %a backtracks", Str(u"aba"), Op(Str(u""), u"Like", Str(u"%a")), true});
  cases.push_back({"Like ab%", Str(u"abz"), Op(Str(u""), u"Like", Str(u"ab%")), true});
  // The number is passed over, "xyz" does not fit and "abc" does, so elements of other kinds
  // neither fail the search nor end it.
  cases.push_back(
      {"Like searchable array",
       WithTraits(Array(DWord(1), Str(u"xyz"), Str(u"abc")), Named{"Searchable", Nil()}),
       Op(Array(), u"Like", Str(u"a%")), true});
  cases.push_back({"Like searchable array, none",
                   WithTraits(Array(Str(u"xyz")), Named{"Searchable", Nil()}),
                   Op(Array(), u"Like", Str(u"a%")), false});
  // Without the Searchable trait the array is not opened, and as it is no String either, the
  // result is false although an element would fit.
  cases.push_back({"Like array without Searchable", Array(Str(u"abc")),
                   Op(Array(), u"Like", Str(u"a%")), false});

  cases.push_back({"DirectRelative, empty operand", Str(u"anything"),
                   Op(Str(u""), u"DirectRelative", Str(u"")), true});
  // A text equal to the prefix counts as well as a longer one.
  for (const char16_t* text : {u"abc", u"abcd"}) {
    cases.push_back(
        {"DirectRelative, prefix", Str(text), Op(Str(u""), u"DirectRelative", Str(u"abc")), true});
  }
  cases.push_back(
      {"DirectRelative, shorter", Str(u"ab"), Op(Str(u""), u"DirectRelative", Str(u"abc")), false});
  ExpectCases(cases);
}

// Each row must end in an error. "Les" and "Isn" share their first two letters with real keywords
// and so get as far as the full comparison, while "I" already differs in its lead. The rows for
// HasIntersection tell the two array checks apart by the number in their origin.
TEST(UnitMatchTest, OperatorErrors) {
  const struct {
    const char* label;
    UnitPtr object;
    UnitPtr pattern;
    // The matcher's own failures share 0xfa000e; the missing "From" bound keeps the accessor's
    // 0xfa0020, which shows that the matcher does not rewrap it.
    unsigned code;
    std::string message;
    // Holds the module, function and number recorded with the error. The numbers are constants in
    // the code that raises, so moving that code must not change them.
    Origin origin;
    // It is 1 for the errors raised by the matcher and 0 for the one that comes from the accessor.
    uint64_t traceLevel;
  } cases[] = {
      {"unknown keyword",
       DWord(1),
       Op(DWord(0), u"Bigger", DWord(1)),
       0xfa000e,
       "POR: Name 'Bigger' of the trait is not registered for pattern.",
       {kUnitMatch, "GetPatternByName", 312},
       1},
      // Names that start like keywords, or are a keyword's start, are no keywords.
      {"a keyword's start",
       DWord(1),
       Op(DWord(0), u"Les", DWord(1)),
       0xfa000e,
       "POR: Name 'Les' of the trait is not registered for pattern.",
       {kUnitMatch, "GetPatternByName", 312},
       1},
      {"one letter of a keyword",
       DWord(1),
       Op(DWord(0), u"I", DWord(1)),
       0xfa000e,
       "POR: Name 'I' of the trait is not registered for pattern.",
       {kUnitMatch, "GetPatternByName", 312},
       1},
      {"a keyword and more",
       DWord(1),
       Op(DWord(0), u"Isn", DWord(1)),
       0xfa000e,
       "POR: Name 'Isn' of the trait is not registered for pattern.",
       {kUnitMatch, "GetPatternByName", 312},
       1},
      {"Like with a dword",
       Str(u"x"),
       Op(Str(u""), u"Like", DWord(1)),
       0xfa000e,
       "POR: Object internal structure mismatch.",
       {kUnitMatch, "ValidateLikePattern", 144},
       1},
      {"DirectRelative with a dword",
       Str(u"x"),
       Op(Str(u""), u"DirectRelative", DWord(1)),
       0xfa000e,
       "POR: Object internal structure mismatch.",
       {kUnitMatch, "DirectRelativePattern", 201},
       1},
      {"HasIntersection on a dword",
       DWord(1),
       Op(DWord(0), u"HasIntersection", Array(DWord(1))),
       0xfa000e,
       "POR: Object internal structure mismatch.",
       {kUnitMatch, "HasIntersectionPattern", 264},
       1},
      {"HasIntersection with a dword",
       Array(),
       Op(Array(), u"HasIntersection", DWord(1)),
       0xfa000e,
       "POR: Object internal structure mismatch.",
       {kUnitMatch, "HasIntersectionPattern", 267},
       1},
      {"Between with mixed bounds",
       DWord(1),
       Op(DWord(0), u"Between", Range(DWord(1), Str(u"3"))),
       0xfa000e,
       "POR: Failed to check range inclusion.",
       {kUnitMatch, "ValidateBetweenPattern", 60},
       1},
      {"Between without From",
       DWord(1),
       Op(DWord(0), u"Between", Composite(Named{"To", DWord(3)})),
       0xfa0020,
       "POR: Element 'From' cannot be found.",
       {"enterprise/common/por/const_data_accessor", "EnsureUnitIsValid", 125},
       0},
  };
  for (const auto& c : cases) {
    Raised r = RaisedBy([&] { MatchPattern(*c.object, *c.pattern); });
    // An ASSERT, since without a module error there is no record worth comparing. It ends the
    // test, so later rows and the checks below do not run.
    ASSERT_TRUE(r.module) << c.label;
    ExpectRecord(r.error, c.code, c.message, c.origin, c.traceLevel);
  }

  // Traits apply in name order and stop at the first failure, so a later unknown keyword is
  // never looked at; an earlier one is.
  UnitPtr laterUnknown = WithTraits(DWord(0), Named{"Greater", DWord(5)}, Named{"Zzz", Nil()});
  // Greater 5 fails for 1 and ends the walk before "Zzz" is looked up, so no error is raised.
  EXPECT_FALSE(MatchPattern(*DWord(1), *laterUnknown));
  // The same pattern raises for 9, because Greater now holds and the walk goes on to the unknown
  // name.
  EXPECT_EQ(RaisedBy([&] { MatchPattern(*DWord(9), *laterUnknown); }).error.GetCode(), 0xfa000eu);
  // "Aaa" sorts before "Greater", so the error comes first even though 1 would have failed the
  // comparison.
  UnitPtr earlierUnknown = WithTraits(DWord(0), Named{"Aaa", Nil()}, Named{"Greater", DWord(5)});
  EXPECT_EQ(RaisedBy([&] { MatchPattern(*DWord(1), *earlierUnknown); }).error.GetCode(), 0xfa000eu);
  // Keywords are case-sensitive.
  EXPECT_TRUE(RaisedBy([&] { MatchPattern(*DWord(1), *Op(DWord(0), u"anyvalue", Nil())); }).raised);
}

}  // namespace
}  // namespace Por::Util
