// The tool reading a store directly with the selector DB: reports by type and by pattern text
// and file, the listing of one object, and an empty result. (The store's failures and the demo
// report are shown by storrow_report_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

// True when `text` holds a GUID text (upper-case digits in groups of 8-4-4-4-12) at `at`.
bool IsGuidText(const std::string& text, size_t at) {
  static constexpr char kShape[] = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
  if (text.size() - at < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char c = text[at + i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (kShape[i] == '-' ? c != '-' : !hex) return false;
  }
  return true;
}

// The id texts replaced by "*", after checking their form.
std::string MaskIds(const std::string& text) {
  static constexpr char kOpen[] = "id=\"";
  constexpr size_t kGuidLength = 36;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(kOpen, from)) != std::string::npos;) {
    const size_t guid = at + sizeof kOpen - 1;
    if (!IsGuidText(text, guid) || text.compare(guid + kGuidLength, 1, "\"") != 0) {
      out.append(text, from, guid - from);
      from = guid;
      continue;
    }
    out.append(text, from, guid - from).append("*");
    from = guid + kGuidLength;
  }
  return out.append(text, from, std::string::npos);
}

// The blocks of a listing (each ends with an empty line), sorted: the store decides the order.
std::vector<std::string> Blocks(const std::string& listing) {
  std::vector<std::string> blocks;
  size_t start = 0;
  for (size_t end; (end = listing.find("\n\n", start)) != std::string::npos; start = end + 2) {
    blocks.push_back(listing.substr(start, end + 2 - start));
  }
  EXPECT_EQ(start, listing.size()) << "text after the last block: " << listing.substr(start);
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

class DbReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeStore(store_, {DemoObject("task-quarterly-report.txt"), DemoObject("task-backup-check.txt"),
                       DemoObject("task-renew-certificates.txt"), DemoObject("note-meeting.txt"),
                       DemoObject("person-mira.txt")});
  }

  RunResult Report(const std::vector<std::string>& query) const {
    std::vector<std::string> args = {store_, "user", "secret", "DB"};
    args.insert(args.end(), query.begin(), query.end());
    return EndToEnd::Run(args);
  }

  const Testing::ScratchDir scratch_{"tarnwick_db_report_test"};
  const std::string store_ = scratch_.Path("demo.db");
};

const char kTaskPattern[] = ".Composite().Trait('Is').String('Task').End().End()";

TEST_F(DbReportTest, ReportsByTypeAndByPatternAlike) {
  const RunResult byType = Report({"Task", "report"});
  ASSERT_EQ(byType.status, 0) << byType.output;
  EXPECT_EQ(byType.errors, "");
  const std::vector<std::string> blocks = Blocks(byType.output);
  ASSERT_EQ(blocks.size(), 3u) << byType.output;
  for (const std::string& block : blocks) {
    EXPECT_EQ(block.rfind("<object id=\"", 0), 0u) << block;
    EXPECT_NE(block.find("\n    [Is (Common::String) = Task]\n"), std::string::npos) << block;
  }

  // Without "report" the store is reported once all the same.
  EXPECT_EQ(Blocks(Report({"Task"}).output), blocks);

  const std::string trace =
      "Interpret trace: .Composite().Trait(\"Is\").String(\"Task\").End().End()\n";
  const RunResult byText = Report({"pattern", kTaskPattern, "report"});
  ASSERT_EQ(byText.status, 0) << byText.output;
  ASSERT_EQ(byText.output.rfind(trace, 0), 0u) << byText.output;
  EXPECT_EQ(Blocks(byText.output.substr(trace.size())), blocks);

  const RunResult byFile = Report({"pattern_file", scratch_.Write("task.txt", kTaskPattern)});
  ASSERT_EQ(byFile.status, 0) << byFile.output;
  ASSERT_EQ(byFile.output.rfind(trace, 0), 0u) << byFile.output;
  EXPECT_EQ(Blocks(byFile.output.substr(trace.size())), blocks);
}

TEST_F(DbReportTest, PrintsEachObjectInTheListingFormat) {
  const RunResult r = Report({"Person", "report"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskIds(r.output),
            "<object id=\"*\">\n"
            "  Root (Composite)\n"
            "    [Is (Common::String) = Person]\n"
            "    ID (Common::String) = mira.holt\n"
            "      [PrimaryKey (NIL)]\n"
            "    Name (Common::String) = Mira Holt\n"
            "    Room (j) = 214\n"
            "</object>\n"
            "\n");
}

TEST_F(DbReportTest, NothingMatchingPrintsNothing) {
  const RunResult r = Report({"Invoice", "report"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors, "");
}

}  // namespace
}  // namespace EndToEnd
