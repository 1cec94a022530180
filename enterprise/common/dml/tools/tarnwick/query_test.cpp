// Building the query from the command line: object types, texts and files, options first.
#include "enterprise/common/dml/tools/tarnwick/query.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "core/common/error.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/por/test_units.h"

namespace Tarnwick {
namespace {

using Por::Testing::Describe;

// Fills Arguments by hand, runs BuildQueryUnit, and checks both the units, described as text, and
// the trace lines caught from standard output. The order of those lines is the evidence that
// options are read before the pattern, and an empty output shows that no text was interpreted. The
// fixture redirects std::cout for the length of each test and offers a scratch directory for
// pattern and options files.
std::string DescribeOrNull(const std::shared_ptr<const Por::View::Unit>& unit) {
  return unit ? Describe(*unit) : "null";
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(output_.rdbuf()); }
  // Comes before the fixture's members are destroyed, so std::cout is not left pointing into
  // output_.
  void TearDown() override { std::cout.rdbuf(saved_); }

  // No words and no parsing: each test sets just the fields it needs, the others staying empty.
  Arguments Args() const { return Arguments(0, nullptr); }

  const Testing::ScratchDir scratch_{"tarnwick_query_test"};
  std::ostringstream output_;
  std::streambuf* saved_ = nullptr;
};

TEST_F(QueryTest, AnObjectTypeSelectsByTheTraitIsWithoutOptions) {
  Arguments args = Args();
  args.object_type = "Activity";
  args.options = ".Nil().End()";  // the parser never sets both, and the type form reads no text
  const Dml::ViewSpec query = BuildQueryUnit(args);
  EXPECT_EQ(DescribeOrNull(query.Pattern),
            "Begin Composite Trait(Is) Begin String(Activity) End End");
  EXPECT_EQ(query.Options, nullptr);
  EXPECT_EQ(output_.str(), "");
}

TEST_F(QueryTest, TextsAndFilesInEveryPairingReadTheOptionsFirst) {
  const std::string patternFile = scratch_.Write("pattern.txt", ".Composite().End()");
  const std::string optionsFile = scratch_.Write("options.txt", ".DWord(7).End()");
  const std::string kPatternTrace = "Interpret trace: .Composite().End()\n";
  // The trace is not a copy of the input: DWord is read but Dword is printed, so the expected line
  // has to keep that spelling.
  const std::string kOptionsTrace = "Interpret trace: .Dword(7).End()\n";
  const struct {
    const char* pattern;
    const char* patternFile;
    const char* options;
    const char* optionsFile;
    std::string output;
    std::string options_unit;
  } cases[] = {
      {".Composite().End()", "", "", "", kPatternTrace, "null"},
      {".Composite().End()", "", ".DWord(7).End()", "", kOptionsTrace + kPatternTrace,
       "Begin DWord(7) End"},
      {"", patternFile.c_str(), "", "", kPatternTrace, "null"},
      {"", patternFile.c_str(), "", optionsFile.c_str(), kOptionsTrace + kPatternTrace,
       "Begin DWord(7) End"},
      // The crossed pairs that the command line accepts keep their options too.
      {".Composite().End()", "", "", optionsFile.c_str(), kOptionsTrace + kPatternTrace,
       "Begin DWord(7) End"},
      {"", patternFile.c_str(), ".DWord(7).End()", "", kOptionsTrace + kPatternTrace,
       "Begin DWord(7) End"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The stream collects for the whole test; without emptying it, a case would also see the
    // traces of the cases before it.
    output_.str("");
    Arguments args = Args();
    args.pattern = c.pattern;
    args.pattern_file = c.patternFile;
    args.options = c.options;
    args.options_file = c.optionsFile;
    const Dml::ViewSpec query = BuildQueryUnit(args);
    EXPECT_EQ(DescribeOrNull(query.Pattern), "Begin Composite End");
    EXPECT_EQ(DescribeOrNull(query.Options), c.options_unit);
    EXPECT_EQ(output_.str(), c.output);
  }
}

TEST_F(QueryTest, AnEmptyQueryReadsNothingAndGivesNoUnits) {
  const Dml::ViewSpec query = BuildQueryUnit(Args());
  EXPECT_EQ(query.Pattern, nullptr);
  EXPECT_EQ(query.Options, nullptr);
  EXPECT_EQ(output_.str(), "");
  // Called directly, since the check for an empty text or name sits in these two helpers and not
  // in BuildQueryUnit.
  EXPECT_EQ(ParseUnitText(u"", Por::Testing::Factory()), nullptr);
  EXPECT_EQ(ParseUnitFile(u"", Por::Testing::Factory()), nullptr);
}

TEST_F(QueryTest, AFailingOptionsTextStopsBeforeThePatternIsRead) {
  Arguments args = Args();
  args.pattern = ".Composite().End()";
  args.options = ".Nil(";
  try {
    BuildQueryUnit(args);
    ADD_FAILURE() << "nothing raised";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 1u);  // the statement's closing character is missing
  }
  // The trace is written while the text is being read, so the failing statement has already left
  // its part, without a line end. It shows a closing parenthesis that the input lacks. No second
  // trace follows, which proves that the pattern was not touched.
  EXPECT_EQ(output_.str(), "Interpret trace: .Nil()");
}

TEST_F(QueryTest, AMissingFileIsTheFileReadersError) {
  Arguments args = Args();
  args.pattern_file = scratch_.Path("missing.txt");
  try {
    BuildQueryUnit(args);
    ADD_FAILURE() << "nothing raised";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 1u);
    // The code alone would not tell this error from the unfinished statement above, which also
    // gives 1, so the message is compared as well.
    EXPECT_EQ(Common::Utf16ToUtf8(error.GetRecord()->Message()),
              "Cannot read from file '" + args.pattern_file + "'");
  }
  EXPECT_EQ(output_.str(), "");
}

}  // namespace
}  // namespace Tarnwick
