// The tool building its query: the trace lines of pattern and options texts and files, and how
// a text or file that cannot be read ends the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

// How a query that was built goes on when no service listens: the first line of that error.
const char kNoService[] = "Error 0x3: Failed to create local connection with HUB\n";

class QueryBuildingTest : public ::testing::Test {
 protected:
  // Runs the tool on the local road, where no service listens. An `output` that ends with
  // kNoService is what the output begins with; any other is all of it.
  void ExpectRun(const std::vector<std::string>& query, const std::string& output,
                 int status) const {
    std::vector<std::string> args = {"localhost", "u", "p", "HUB"};
    args.insert(args.end(), query.begin(), query.end());
    const RunResult r = EndToEnd::Run(args, {{"TARNWICK_IPC_DIR", scratch_.Root()}});
    const std::string tail = kNoService;
    if (output.size() >= tail.size() &&
        output.compare(output.size() - tail.size(), tail.size(), tail) == 0) {
      EXPECT_EQ(r.output.substr(0, output.size()), output);
    } else {
      EXPECT_EQ(r.output, output);
    }
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.errors, "");
    EXPECT_FALSE(r.timedOut);
  }

  const Testing::ScratchDir scratch_{"tarnwick_query_building_test"};
};

TEST_F(QueryBuildingTest, EveryTextReadPrintsItsTraceLineOptionsFirst) {
  const std::string pattern = ".Composite().Property('Name').String('x').End().End()";
  const std::string patternTrace =
      "Interpret trace: .Composite().Property(\"Name\").String(\"x\").End().End()\n";
  const std::string options = ".Composite().Property('Limit').DWord(10).End().End()";
  const std::string optionsTrace =
      "Interpret trace: .Composite().Property(\"Limit\").Dword(10).End().End()\n";
  const std::string patternFile = scratch_.Write("pattern.txt", pattern);
  const std::string optionsFile = scratch_.Write("options.txt", options);
  const struct {
    std::vector<std::string> query;
    std::string output;
  } cases[] = {
      {{"pattern", pattern}, patternTrace + kNoService},
      {{"pattern", pattern, "options", options}, optionsTrace + patternTrace + kNoService},
      {{"pattern_file", patternFile}, patternTrace + kNoService},
      {{"pattern_file", patternFile, "options_file", optionsFile},
       optionsTrace + patternTrace + kNoService},
      {{"pattern", pattern, "options_file", optionsFile}, optionsTrace + patternTrace + kNoService},
      {{"pattern_file", patternFile, "options", options}, optionsTrace + patternTrace + kNoService},
      {{"pattern_file", patternFile, "options_file", optionsFile, "report"},
       optionsTrace + patternTrace + kNoService},
      // An object type reads no text.
      {{"Activity"}, kNoService},
      // An empty query word reads the empty pattern file name: nothing at all.
      {{""}, kNoService},
      {{"pattern", ""}, kNoService},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ExpectRun(c.query, c.output, 3);
  }
}

TEST_F(QueryBuildingTest, AParserErrorFollowsTheOpenTraceLineAndIsTheExitStatus) {
  const std::string kFormat = "enterprise/common/por/parser/unit_construction_format";
  const std::string kParser = "enterprise/common/por/parser/unit_construction_parser";
  const auto text = [](unsigned code, const char16_t* message, const std::string& source,
                       const char* function, uint32_t line) {
    return Common::Utf16ToUtf8(Common::GetErrorText(
        Common::Error(code, message, Common::MakeLineTag(source.c_str(), function, line))));
  };
  const struct {
    std::vector<std::string> query;
    std::string output;
    int status;
  } cases[] = {
      {{"pattern", ".Composite().Foo()"},
       "Interpret trace: .Composite()" +
           text(6, u"Statement 'Foo' is unknown.", kFormat, "GetStatement", 86) + "\n",
       6},
      {{"pattern", ".QWord(1F).End()"},
       "Interpret trace: " +
           text(3, u"Cannot convert '1F' to qword.", kParser, "TakeQwordValue", 204) + "\n",
       3},
      // The options are read first, so their error ends it before the pattern is read.
      {{"pattern", ".Nil().End()", "options", ".Nil("},
       "Interpret trace: .Nil()" + text(1, u"Input is over!", kParser, "GetInput", 102) + "\n",
       1},
      {{"pattern", ".Guid(1234)"},
       "Interpret trace: .Guid('undefined')" +
           text(7, u"Cannot convert '1234' to Common::Guid.", kParser, "TakeGuid", 184) + "\n",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ExpectRun(c.query, c.output, c.status);
  }
}

TEST_F(QueryBuildingTest, AMissingPatternFilePrintsTheReadersErrorChainAndExitsOne) {
  const std::string missing = scratch_.Path("missing.txt");
  const RunResult r = EndToEnd::Run({"h", "u", "p", "HUB", "pattern_file", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "");
  // The reader's error, then the file layer's not-found error, then the system's reason.
  const std::string head = "Error 0x1: Cannot read from file '" + missing + "'\n";
  EXPECT_EQ(r.output.substr(0, head.size()), head);
  const size_t notFound = r.output.find("\n| error 0x40011: ");
  const size_t posix = r.output.find("\n| error 0xfff1: No such file or directory\n");
  EXPECT_NE(notFound, std::string::npos);
  EXPECT_NE(posix, std::string::npos);
  EXPECT_LT(notFound, posix);
  EXPECT_EQ(r.output.back(), '\n');
  EXPECT_EQ(r.output.find("Interpret trace"), std::string::npos);
  EXPECT_EQ(r.output.find(kNoService), std::string::npos);
}

TEST_F(QueryBuildingTest, AnErrorOfTheUnitModelEndsWithItsLowBits) {
  // A String merged into an existing DWord property: 0xfa0011, exit status 0x11.
  const RunResult r =
      EndToEnd::Run({"h", "u", "p", "HUB", "pattern",
                     ".Composite().Property('a').DWord(1).End().Property('a').String('x')"});
  EXPECT_EQ(r.status, 0x11);
  const std::string head =
      "Interpret trace: .Composite().Property(\"a\").Dword(1).End().Property(\"a\")"
      ".String(\"x\")Error 0xfa0011: POR: Cannot assign units of different types.\n";
  EXPECT_EQ(r.output.substr(0, head.size()), head);
}

}  // namespace
}  // namespace EndToEnd
