// Unit paths: escaping, the strict walk and its errors, lookups, storing and removing.
#include "enterprise/common/por/path_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"

namespace Por::Util {
namespace {

using namespace Por::Testing;

// Runs the path functions over tables of paths and over small unit trees built in memory. Walk
// results are collected by a recording walker; lookup and store results are turned into event text
// by Content and compared as strings. Expected errors are caught through RaisedBy, then checked by
// code and message and, for some, by origin. Each test builds its own trees, so tests share no
// state and may run in any order.
constexpr char kPathUtils[] = "enterprise/common/por/path_utils";

// Both sides of a comparison become UTF-8 std::string, so a failing row prints readable text.
std::string U8(const std::u16string& text) { return Common::Utf16ToUtf8(text); }

// Copies each token's text into its own string, so the record outlives the callback and can still
// be read after a walk that raised. The separate flag is needed because an empty token is a legal
// delivery: ".a..b" records "a", "", "b", while "" records nothing and sets the flag.
class TokenRecorder : public PathWalker {
 public:
  std::vector<std::string> tokens;
  bool empty = false;
  void OnProperty(const NameKey& token) override { tokens.push_back(token.Text()); }
  void OnEmptyPath() override { empty = true; }
};

TEST(PathUtilsTest, EscapingRoundTrips) {
  const struct {
    // The last rows pin that '&' passes through untouched, so a name that already holds "&d;"
    // cannot be told from an escaped '.' later.
    const char16_t* name;
    const char16_t* escaped;
  } cases[] = {{u"plain", u"plain"}, {u"a.b", u"a&d;b"}, {u"a^b", u"a&r;b"}, {u".^.", u"&d;&r;&d;"},
               {u"a&b", u"a&b"},     {u"", u""},         {u"x&d;", u"x&d;"}};
  for (const auto& c : cases) EXPECT_EQ(U8(EscapePathToken(c.name)), U8(c.escaped)) << U8(c.name);

  // A name with separators survives the path and the walk back to its key; an "&d;" already in
  // a name comes back as '.'.
  const struct {
    const char16_t* name;
    // The UTF-8 text expected after the walk. The last literal is split before its "e" because a
    // hex escape takes every hex digit that follows, and 'e' is one.
    const char* walked;
  } names[] = {{u"a.b^c", "a.b^c"},
               {u"x&d;y", "x.y"},
               {u"Gr\u00f6\u00dfe",
                "Gr\xc3\xb6\xc3\x9f"
                "e"}};
  for (const auto& n : names) {
    // For "a.b^c" the path is ".root.a&d;b&r;c"; the walk cuts it at the two plain dots and
    // unescapes afterwards, so the name comes back as one token.
    std::u16string path = AppendPathToken(u".root", NameKey(n.name));
    TokenRecorder recorder;
    WalkPath(path, recorder);
    EXPECT_EQ(recorder.tokens, (std::vector<std::string>{"root", n.walked})) << U8(path);
  }
  // The separator is written even for an empty name, which yields ".", a path that WalkPath
  // refuses.
  EXPECT_EQ(U8(AppendPathToken(u"", NameKey())), ".");
}

TEST(PathUtilsTest, WalkDeliversTokens) {
  const struct {
    const char16_t* path;
    // The strict walk separates at '.' alone, so ".a^b" is the single token "a^b". Tokens are cut
    // before they are unescaped, so "x&d;y" stays whole as "x.y".
    std::vector<std::string> tokens;
  } cases[] = {
      {u".a", {"a"}},     {u".a.b", {"a", "b"}},         {u".a..b", {"a", "", "b"}},
      {u".a^b", {"a^b"}}, {u".x&d;y.&r;", {"x.y", "^"}},
  };
  for (const auto& c : cases) {
    TokenRecorder recorder;
    WalkPath(c.path, recorder);
    EXPECT_EQ(recorder.tokens, c.tokens) << U8(c.path);
    EXPECT_FALSE(recorder.empty);
  }
  // The empty path is reported through OnEmptyPath and delivers no token, not even an empty one.
  TokenRecorder recorder;
  WalkPath(u"", recorder);
  EXPECT_TRUE(recorder.empty);
  EXPECT_TRUE(recorder.tokens.empty());
}

TEST(PathUtilsTest, WalkErrors) {
  const struct {
    const char16_t* path;
    std::string message;
    Origin origin;
    // Tokens handed over before the error. For ".a.b." that is only "a": the trailing dot is
    // noticed while the walk advances over "b", so "b" is never delivered. In ".." the empty token
    // before the second dot is lost the same way, while "." has a check and a message of its own.
    std::vector<std::string> delivered;
  } cases[] = {
      {u"a",
       "POR: Beginning of unit path 'a' contains an incorrect symbol.",
       {kPathUtils, "WalkPath", 463},
       {}},
      {u"^a",
       "POR: Beginning of unit path '^a' contains an incorrect symbol.",
       {kPathUtils, "WalkPath", 463},
       {}},
      {u".", "POR: Unit path '.' contains an empty token.", {kPathUtils, "WalkPath", 465}, {}},
      {u"..",
       "POR: There is an invalid separator at the end of path '..'.",
       {kPathUtils, "AdvanceAndUnescape", 445},
       {}},
      {u".a.b.",
       "POR: There is an invalid separator at the end of path '.a.b.'.",
       {kPathUtils, "AdvanceAndUnescape", 445},
       {"a"}},
  };
  for (const auto& c : cases) {
    // Lives outside the lambda so that the tokens delivered before the throw can still be
    // compared.
    TokenRecorder recorder;
    Raised r = RaisedBy([&] { WalkPath(c.path, recorder); });
    ASSERT_TRUE(r.raised) << U8(c.path);
    EXPECT_TRUE(r.module);
    ExpectRecord(r.error, 0xfa0001, c.message, c.origin, 1);
    EXPECT_EQ(recorder.tokens, c.delivered) << U8(c.path);
  }
}

// { a: { b: DWord 1 [t = "tv"] }, arr: [Nil, DWord 2, "s"], "x.y": DWord 3, "a..b": DWord 4 }
// with the root traits one = DWord 5, dup = 1, dup = 2.
UnitPtr LookupTree() {
  // "a..b" sits beside "a" with its child "b" so that a lookup of ".a..b" shows which reading won:
  // DWord 4 for the doubled separator kept in the name, DWord 1 for two steps. The repeated "dup"
  // serves the error for a trait that is not unique.
  return WithTraits(
      Composite(Named{"a", Composite(Named{"b", WithTraits(DWord(1), Named{"t", Str(u"tv")})})},
                Named{"arr", Array(Nil(), DWord(2), Str(u"s"))}, Named{"x.y", DWord(3)},
                Named{"a..b", DWord(4)}),
      Named{"one", DWord(5)}, Named{"dup", DWord(1)}, Named{"dup", DWord(2)});
}

TEST(PathUtilsTest, ViewLookups) {
  UnitPtr tree = LookupTree();
  // The static type picks the overload: a const View::Unit pointer selects the lookup with trait
  // steps, the plain tree.get() the one without. The tree must stay alive while found units are
  // used, since they are borrowed from it.
  const View::Unit* root = tree.get();
  const struct {
    // Lookups are looser than WalkPath: "a.b" needs no leading dot and ".a.b." ignores the
    // trailing one. Array indices count from zero and may be hexadecimal, so ".arr.0x1" is the
    // second element, DWord 2.
    const char16_t* path;
    const char* found;  // the walk events of the unit found, or null
  } cases[] = {
      {u"", nullptr},  // the root: checked below
      {u".a.b", "DWord(1) Trait(t) Begin String(tv) End"},
      {u"a.b", "DWord(1) Trait(t) Begin String(tv) End"},
      {u".a.b^t", "String(tv)"},
      {u"^one", "DWord(5)"},
      {u".a.b.", "DWord(1) Trait(t) Begin String(tv) End"},
      {u".arr.2", "String(s)"},
      {u".arr.0x1", "DWord(2)"},
      {u".x&d;y", "DWord(3)"},
      {u".a..b", "DWord(4)"},
      {u".arr.x", nullptr},
      {u".missing", nullptr},
      {u".a.b.c", nullptr},
      {u".arr.2.c", nullptr},
  };
  for (const auto& c : cases) {
    const View::Unit* found = FindUnitByPath(c.path, root);
    // Null in the empty path's row does not mean "not found", so that row is told apart by its
    // path and compared with the root itself.
    if (c.path[0] == u'\0') {
      EXPECT_EQ(found, root);
    } else if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << U8(c.path);
      EXPECT_FALSE(PathResolves(c.path, root));
    } else {
      ASSERT_NE(found, nullptr) << U8(c.path);
      EXPECT_EQ(Content(*found), c.found) << U8(c.path);
      EXPECT_TRUE(PathResolves(c.path, root));
    }
  }
  // The cast is required: a bare nullptr converts to both root types and the call would be
  // ambiguous.
  EXPECT_EQ(FindUnitByPath(u".a", static_cast<const View::Unit*>(nullptr)), nullptr);
}

TEST(PathUtilsTest, LookupStepErrors) {
  UnitPtr tree = LookupTree();
  const View::Unit* root = tree.get();
  const struct {
    // Steps that raise instead of giving null. "arr" has indices 0 to 2, so 3 is the first one
    // past the end. In ".a^b" the unit "b" exists, but as a property, and '^' asks for a trait.
    const char16_t* path;
    unsigned code;
    std::string message;
  } cases[] = {
      {u".arr.3", 0xfa000f, "POR: Out of range."},
      {u"^none", 0xfa001d, "POR: Trait 'none' cannot be found."},
      {u"^dup", 0xfa001c, "POR: Trait 'dup' is not unique."},
      {u".a^b", 0xfa001d, "POR: Trait 'b' cannot be found."},
  };
  for (const auto& c : cases) {
    Raised r = RaisedBy([&] { FindUnitByPath(c.path, root); });
    ASSERT_TRUE(r.raised) << U8(c.path);
    EXPECT_EQ(r.error.GetCode(), c.code) << U8(c.path);
    EXPECT_EQ(MessageOf(r.error), c.message);
  }
}

TEST(PathUtilsTest, ConstructionLookupHasNoTraitSteps) {
  UnitPtr tree = LookupTree();
  // With this overload '^' merely separates, so ".a^b" reaches the same unit as ".a.b", while the
  // view lookup raises for it.
  Construction::Unit* b = FindUnitByPath(u".a^b", tree.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Content(*b), "DWord(1) Trait(t) Begin String(tv) End");
  // "one" exists only as a trait; here it is looked up as a property, which is missing, so the
  // result is null and no error.
  EXPECT_EQ(FindUnitByPath(u"^one", tree.get()), nullptr);
  EXPECT_EQ(Content(*FindUnitByPath(u".arr.1", tree.get())), "DWord(2)");
  EXPECT_EQ(FindUnitByPath(u"", tree.get()), tree.get());
}

TEST(PathUtilsTest, SplitLastToken) {
  const struct {
    const char16_t* path;
    const char* name;
    // What is left in the path after the cut. A doubled separator does not cut: ".a..b" is split
    // at its leading dot, giving "a..b" and an empty rest, and ".p.a^^b" is split before "a". A
    // trailing dot stays in the token, so ".a.b." gives "b." and ".a". Without a separator, as in
    // "a", the whole text is the name.
    const char16_t* rest;
    bool trait;
  } cases[] = {
      {u"", "", u"", false},
      {u".", "", u".", false},
      {u"^", "", u"^", false},
      {u".a.b", "b", u".a", false},
      {u".a^t", "t", u".a", true},
      {u"a", "a", u"", false},
      {u".a", "a", u"", false},
      {u".x&d;y", "x.y", u"", false},
      {u".a.b.", "b.", u".a", false},
      {u".a..b", "a..b", u"", false},
      {u".p.a^^b", "a^^b", u".p", false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, because the function shortens the string it is given.
    std::u16string path = c.path;
    bool trait = false;
    NameKey name = SplitLastPathToken(path, &trait);
    EXPECT_STREQ(name.Text(), c.name) << U8(c.path);
    EXPECT_EQ(U8(path), U8(c.rest)) << U8(c.path);
    EXPECT_EQ(trait, c.trait) << U8(c.path);
  }
  // A caller that does not care about the kind of separator may pass null.
  std::u16string path = u".a.b";
  EXPECT_STREQ(SplitLastPathToken(path, nullptr).Text(), "b");
}

TEST(PathUtilsTest, PutIntoNewTree) {
  // With no root at all, the call makes the root composite and the composite "a" before it stores
  // the value. The unit passed is a temporary that dies with the statement; the tree keeps its own
  // copy.
  std::shared_ptr<Construction::Unit> root =
      PutUnitInLocation(nullptr, *DWord(7), u".a.b", Factory());
  ASSERT_TRUE(root);
  EXPECT_EQ(Content(*root),
            "Composite Property(a) Begin Composite Property(b) Begin DWord(7) End End");

  std::shared_ptr<Construction::Unit> same =
      PutUnitInLocation(root, *Str(u"n"), u".a.b", Factory());
  // Replacing a value keeps the root object, so other owners of the root see the change.
  EXPECT_EQ(same, root);
  EXPECT_EQ(Content(*root),
            "Composite Property(a) Begin Composite Property(b) Begin String(n) End End");

  // The token after an empty one goes into the same composite.
  root = PutUnitInLocation(nullptr, *Nil(), u".a..b", Factory());
  // The strict walk delivers "a", "", "b", and the empty token adds no level. FindUnitByPath reads
  // the same path differently, as one property named "a..b".
  EXPECT_EQ(Content(*root), "Composite Property(a) Begin Composite Property(b) Begin Nil End End");
}

TEST(PathUtilsTest, PutIntoExistingTree) {
  std::shared_ptr<Construction::Unit> root(Composite(
      Named{"keep", DWord(1)}, Named{"a", Composite(Named{"b", DWord(2)}, Named{"c", DWord(3)})}));
  // A composite with a trait, so the expected text also proves that children and traits are
  // copied, not just the top unit.
  UnitPtr value = WithTraits(Composite(Named{"x", Nil()}), Named{"t", Bool(true)});
  PutUnitInLocation(root, *value, u".a.b", Factory());
  // "c" and "keep" must survive the replacement of their neighbour "b". The text lists "a" before
  // "keep" although the tree was built the other way round.
  EXPECT_EQ(Content(*root),
            "Composite Property(a) Begin Composite Property(b) Begin Composite Property(x) Begin "
            "Nil End Trait(t) Begin Boolean(true) End End Property(c) Begin DWord(3) End End "
            "Property(keep) Begin DWord(1) End");

  // A copy of a unit of the tree itself, stored over its own place.
  PutUnitInLocation(root, *FindUnitByPath(u".a", root.get()), u".a", Factory());
  // The source is the very unit being replaced, so the copy has to be complete before the old unit
  // is destroyed; "c" still being 3 shows that it was.
  EXPECT_EQ(Content(*FindUnitByPath(u".a.c", root.get())), "DWord(3)");

  // The empty path gives a new root with a copy; the old root is left alone.
  std::shared_ptr<Construction::Unit> copy = PutUnitInLocation(root, *DWord(9), u"", Factory());
  EXPECT_NE(copy, root);
  EXPECT_EQ(Content(*copy), "DWord(9)");
  EXPECT_NE(FindUnitByPath(u".keep", root.get()), nullptr);
}

TEST(PathUtilsTest, PutErrors) {
  std::shared_ptr<Construction::Unit> root(Composite(Named{"a", Composite(Named{"b", DWord(2)})}));
  // "b" is a DWord and cannot hold a property "c", so the walk fails at a unit below the root.
  Raised r = RaisedBy([&] { PutUnitInLocation(root, *Nil(), u".a.b.c", Factory()); });
  ASSERT_TRUE(r.raised);
  EXPECT_FALSE(r.module);
  ExpectRecord(r.error, 0xfa0001, "POR: An internal error has occurred.",
               {kPathUtils, "OnProperty", 734}, 0);

  // Storing uses the strict walk, so the leading dot that a lookup lets one omit is required here.
  r = RaisedBy([&] { PutUnitInLocation(root, *Nil(), u"a", Factory()); });
  ExpectRecord(r.error, 0xfa0001, "POR: Beginning of unit path 'a' contains an incorrect symbol.",
               {kPathUtils, "WalkPath", 463}, 1);

  std::shared_ptr<Construction::Unit> scalar(DWord(1));
  // A root that is no composite gives the type mismatch 0xfa000a, unlike a scalar further down the
  // path, which gives 0xfa0001.
  r = RaisedBy([&] { PutUnitInLocation(scalar, *Nil(), u".a", Factory()); });
  EXPECT_EQ(r.error.GetCode(), 0xfa000au);
  EXPECT_EQ(MessageOf(r.error), MismatchText("composite", "dword"));
}

TEST(PathUtilsTest, Remove) {
  std::shared_ptr<Construction::Unit> root(
      Composite(Named{"a", Composite(Named{"b", DWord(2)}, Named{"c", DWord(3)})},
                Named{"arr", Array(Nil())}));
  RemoveUnitInLocation(root.get(), u".a.b");
  EXPECT_EQ(FindUnitByPath(u".a.b", root.get()), nullptr);
  EXPECT_NE(FindUnitByPath(u".a.c", root.get()), nullptr);

  // Nothing there, or nothing to name: nothing happens.
  RemoveUnitInLocation(root.get(), u".a.zz");
  RemoveUnitInLocation(root.get(), u"");
  // A null root is accepted for a path of one token.
  RemoveUnitInLocation(nullptr, u".a");
  EXPECT_NE(FindUnitByPath(u".a.c", root.get()), nullptr);

  // An array element is no property.
  Raised r = RaisedBy([&] { RemoveUnitInLocation(root.get(), u".arr.0"); });
  // The parent of ".arr.0" resolves, but to an array, and removal needs a composite; hence a
  // mismatch and not the error for a missing branch.
  EXPECT_EQ(r.error.GetCode(), 0xfa000au);
  EXPECT_EQ(MessageOf(r.error), MismatchText("composite", "array"));

  r = RaisedBy([&] { CheckBranchValidity(nullptr, u".p.q"); });
  ASSERT_TRUE(r.module);
  ExpectRecord(r.error, 0xfa001b, "POR: Branch '.p.q' cannot be found.",
               {kPathUtils, "CheckBranchValidity", 332}, 1);
}

}  // namespace
}  // namespace Por::Util
