// The layered walk: level order, stopping, and traits left out.
#include "enterprise/common/por/layered_unit_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise/common/por/path_utils.h"
#include "enterprise/common/por/test_units.h"

namespace Por {
namespace {

using namespace Por::Testing;

// Records the paths of the units it is handed (found by address) and stops at `stopAt`.
class PathRecorder : public ItemProcessor<const View::Unit> {
 public:
  // The root is borrowed and must outlive the recorder. A unit whose path is not in `known` is
  // recorded as "?".
  PathRecorder(const View::Unit& root, std::vector<std::u16string> known, std::u16string stopAt)
      : root_(root), known_(std::move(known)), stopAt_(std::move(stopAt)) {}

  bool Process(const View::Unit& unit) override {
    std::string path = "?";
    for (const auto& candidate : known_) {
      // Compares addresses, not values, so two equal units at different paths stay distinct.
      if (Util::FindUnitByPath(candidate, &root_) == &unit) path = Common::Utf16ToUtf8(candidate);
    }
    seen.push_back(path);
    // An empty `stopAt` lets the walk run to its end. As the root's own path is empty too, a stop
    // at the root cannot be asked for.
    return !stopAt_.empty() && Common::Utf8ToUtf16(path) == stopAt_;
  }

  std::vector<std::string> seen;

 private:
  const View::Unit& root_;
  std::vector<std::u16string> known_;
  std::u16string stopAt_;
};

// { a: DWord, b: { c: String, d: [Nil [t = { inner }], [DWord]] } [trait = DWord] }
UnitPtr Tree() {
  // The traits on "b" and on the first element of "d" are there to be skipped. Their units have no
  // entry in kPaths, so entering one would put a "?" into the recorded list.
  return Composite(
      Named{"a", DWord(1)},
      Named{"b", WithTraits(
                     Composite(Named{"c", Str(u"s")},
                               Named{"d", Array(WithTraits(Nil(), Named{"t", Composite(Named{
                                                                                 "inner", Nil()})}),
                                                Array(DWord(2)))}),
                     Named{"trait", DWord(9)})});
}

// Listed by depth: the root, then two units on each of levels 1 to 3, then ".b.d.1.0" alone on
// level 4.
const std::vector<std::u16string> kPaths = {u"",     u".a",     u".b",     u".b.c",
                                            u".b.d", u".b.d.0", u".b.d.1", u".b.d.1.0"};

TEST(LayeredUnitWalkTest, LevelByLevel) {
  // The stops fall in the middle of a level (".a", ".b.d.0") and at the end of one (".b",
  // ".b.d.1.0"). Stopping at ".b" must also prevent the pass for the next level, although ".b" has
  // units below it.
  const struct {
    const char16_t* stopAt;
    std::vector<std::string> seen;
  } cases[] = {
      {u"", {"", ".a", ".b", ".b.c", ".b.d", ".b.d.0", ".b.d.1", ".b.d.1.0"}},
      {u".a", {"", ".a"}},
      {u".b.d.0", {"", ".a", ".b", ".b.c", ".b.d", ".b.d.0"}},
      {u".b.d.1.0", {"", ".a", ".b", ".b.c", ".b.d", ".b.d.0", ".b.d.1", ".b.d.1.0"}},
      {u".b", {"", ".a", ".b"}},
  };
  UnitPtr tree = Tree();
  for (const auto& c : cases) {
    PathRecorder recorder(*tree, kPaths, c.stopAt);
    LayeredUnitWalk(*tree, recorder);
    EXPECT_EQ(recorder.seen, c.seen) << Common::Utf16ToUtf8(c.stopAt);
  }
}

TEST(LayeredUnitWalkTest, ScalarsAndEmptyContainers) {
  std::vector<UnitPtr> units;
  // The composite sits in a trait, so it must not count as a deeper level.
  units.push_back(WithTraits(DWord(1), Named{"t", Composite(Named{"x", Nil()})}));
  units.push_back(Composite());
  units.push_back(Array());
  for (const UnitPtr& unit : units) {
    // Only the root's path is known, so a second unit, or the root handed over twice, would
    // lengthen the list and fail the check.
    PathRecorder recorder(*unit, {u""}, u"");
    LayeredUnitWalk(*unit, recorder);
    // An empty container makes one more pass, which finds nothing.
    EXPECT_EQ(recorder.seen, std::vector<std::string>{""});
  }
}

// The first pass meets the root composite and the second meets "b", so each calls for another. The
// third meets only the String "c", and the walk ends without a fourth.
TEST(LayeredUnitWalkTest, ThirdLevelEndsTheWalk) {
  UnitPtr unit = Composite(Named{"a", DWord(1)}, Named{"b", Composite(Named{"c", Str(u"x")})});
  PathRecorder recorder(*unit, {u"", u".a", u".b", u".b.c"}, u"");
  LayeredUnitWalk(*unit, recorder);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"", ".a", ".b", ".b.c"}));
}

}  // namespace
}  // namespace Por
