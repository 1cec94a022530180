// Non-ASCII text end to end: object and pattern files in UTF-8 or ISO 8859-1 are stored and
// matched alike, and a type query on the command line finds what they stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

// A task of type "Tâche" with the given key digit and title, "â" spelt as `a`.
std::string Task(const std::string& a, char digit, const std::string& title) {
  return ".Composite()\n"
         "  .Property('ID').Guid(6F9619FF-8B86-4011-B42D-00C04FC964A" +
         std::string(1, digit) +
         ").Trait('PrimaryKey').Nil().End().End()\n"
         "  .Property('Title').String('" +
         title +
         "').End()\n"
         "  .Trait('Is').String('T" +
         a + "che').End()\n.End()\n";
}

constexpr char kUtf8A[] = "\xC3\xA2";
constexpr char kLatin1A[] = "\xE2";

class TextEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeStore(store_, {scratch_.Write("utf8.txt", Task(kUtf8A, '1', "R\xC3\xA9union")),
                       scratch_.Write("latin1.txt", Task(kLatin1A, '2', "Caf\xE9"))});
  }

  RunResult Report(const std::vector<std::string>& query) const {
    std::vector<std::string> args = {store_, "user", "secret", "DB"};
    args.insert(args.end(), query.begin(), query.end());
    return EndToEnd::Run(args);
  }

  // The titles that a report printed, sorted.
  static std::vector<std::string> Titles(const std::string& output) {
    std::vector<std::string> titles;
    const std::string prefix = "    Title (Common::String) = ";
    for (size_t at = 0; (at = output.find(prefix, at)) != std::string::npos;) {
      at += prefix.size();
      titles.push_back(output.substr(at, output.find('\n', at) - at));
    }
    std::sort(titles.begin(), titles.end());
    return titles;
  }

  const Testing::ScratchDir scratch_{"tarnwick_text_encoding_test"};
  const std::string store_ = scratch_.Path("tasks.db");
};

TEST_F(TextEncodingTest, BothSpellingsStoreOneTypeThatEveryQueryFinds) {
  const std::vector<std::string> both = {"Caf\xC3\xA9", "R\xC3\xA9union"};

  const RunResult byType =
      Report({"T\xC3\xA2"
              "che",
              "report"});
  ASSERT_EQ(byType.status, 0) << byType.errors;
  EXPECT_EQ(Titles(byType.output), both) << byType.output;
  EXPECT_NE(byType.output.find("[Is (Common::String) = T\xC3\xA2"
                               "che]"),
            std::string::npos);

  for (const char* a : {kUtf8A, kLatin1A}) {
    SCOPED_TRACE(a == kUtf8A ? "UTF-8 pattern" : "Latin-1 pattern");
    const std::string pattern =
        std::string(".Composite().Trait('Is').String('T") + a + "che').End().End()";
    const RunResult byFile = Report({"pattern_file", scratch_.Write("pattern.txt", pattern)});
    ASSERT_EQ(byFile.status, 0) << byFile.errors;
    // The trace shows the text as it was read, in UTF-8 either way.
    const std::string trace =
        "Interpret trace: .Composite().Trait(\"Is\").String(\"T\xC3\xA2"
        "che\").End().End()\n";
    EXPECT_EQ(byFile.output.rfind(trace, 0), 0u) << byFile.output;
    EXPECT_EQ(Titles(byFile.output), both);
  }
}

}  // namespace
}  // namespace EndToEnd
