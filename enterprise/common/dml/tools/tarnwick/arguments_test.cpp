// Taking the command line apart: the fields after a parse, the errors and where they come from.
#include "enterprise/common/dml/tools/tarnwick/arguments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Tarnwick {
namespace {

// The words of a command line with the program name in front, as main receives them.
class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> words) : words_(std::move(words)) {
    // Parse starts at word 1, so the program name in front makes the first given word the host.
    words_.insert(words_.begin(), "tarnwick");
    // Pointers are taken after the insertion, which moves the strings and could leave earlier
    // pointers dangling. The words must not change from here on.
    for (const std::string& word : words_) pointers_.push_back(word.c_str());
    // A null ends the list as it does for main, but argc counts the words alone and leaves it out.
    pointers_.push_back(nullptr);
  }
  uint32_t argc() const { return static_cast<uint32_t>(words_.size()); }
  const char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<const char*> pointers_;
};

// The ten string fields in record order, joined by commas.
std::string Fields(const Arguments& a) {
  std::string out;
  for (const std::string* field :
       {&a.host, &a.user, &a.password.str(), &a.service, &a.object_type, &a.pattern,
        &a.pattern_file, &a.options, &a.options_file, &a.report}) {
    // The comma depends on the field's address, not on the text so far, so an empty host keeps its
    // place: ten empty fields give nine commas.
    if (field != &a.host) out += ',';
    out += *field;
  }
  return out;
}

// Words without the program name, and the joined fields expected after a successful parse.
struct ParseCase {
  std::vector<std::string> words;
  std::string fields;
};

// The selector is matched in any case, but the query words are compared exactly: "Pattern" is
// taken as an object type, while "pattern" asks for one more word. An empty query word counts as
// an object type too. After an object type the parse returns at once, which is why "extra" leaves
// no trace there.
TEST(ArgumentsTest, ParsesEveryQueryForm) {
  const ParseCase cases[] = {
      {{"h", "u", "p", "hub", "Type"}, "h,u,p,HUB,Type,,,,,"},
      {{"h", "u", "p", "HUB", "Pattern"}, "h,u,p,HUB,Pattern,,,,,"},
      {{"h", "u", "p", "Dml", "T"}, "h,u,p,DML,T,,,,,"},
      {{"h", "u", "p", "dml", "T"}, "h,u,p,DML,T,,,,,"},
      {{"h", "u", "p", "HUB", ""}, "h,u,p,HUB,,,,,,"},
      {{"h", "u", "p", "DB", "Type", "report"}, "h,u,p,DB,Type,,,,,report"},
      // "report" is removed once, from the end only.
      {{"h", "u", "p", "HUB", "report", "report"}, "h,u,p,HUB,report,,,,,report"},
      {{"h", "u", "p", "HUB", "Type", "extra"}, "h,u,p,HUB,Type,,,,,"},
      {{"h", "u", "p", "VLT", "pattern", "P"}, "h,u,p,VLT,,P,,,,"},
      {{"h", "u", "p", "VLT", "pattern", "P", "options", "O"}, "h,u,p,VLT,,P,,O,,"},
      {{"h", "u", "p", "WEX", "pattern_file", "F", "options_file", "G", "report"},
       "h,u,p,WEX,,,F,,G,report"},
      // Either option word follows either query form.
      {{"h", "u", "p", "HUB", "pattern", "P", "options_file", "G"}, "h,u,p,HUB,,P,,,G,"},
      {{"h", "u", "p", "HUB", "pattern_file", "F", "options", "O"}, "h,u,p,HUB,,,F,O,,"},
      // An unknown word in the option's place is dropped, everything after it ignored.
      {{"h", "u", "p", "HUB", "pattern", "P", "extra", "more"}, "h,u,p,HUB,,P,,,,"},
      {{"h", "u", "p", "HUB", "pattern", "P", "Options", "O"}, "h,u,p,HUB,,P,,,,"},
      {{"h", "u", "p", "HUB", "pattern", "P", "options", "O", "options_file", "G"},
       "h,u,p,HUB,,P,,O,,"},
  };
  for (const ParseCase& c : cases) {
    CommandLine line(c.words);
    Arguments arguments(line.argc(), line.argv());
    // Names the failing case, as the cases share the same assertions.
    SCOPED_TRACE(c.fields);
    ASSERT_TRUE(arguments.Parse());
    EXPECT_EQ(Fields(arguments), c.fields);
    EXPECT_EQ(arguments.failure.GetCode(), 0u);
  }
}

TEST(ArgumentsTest, TheFinalReportWordIsNoLongerCounted) {
  CommandLine line({"h", "u", "p", "DB", "Type", "report"});
  Arguments arguments(line.argc(), line.argv());
  ASSERT_TRUE(arguments.Parse());
  // Seven words with the program name; dropping the final "report" leaves 6. Five words are taken
  // starting from index 1, so next also ends at 6 and nothing is left over.
  EXPECT_EQ(arguments.argc, 6u);
  EXPECT_EQ(arguments.next, 6u);
}

// Code 1 means that a word was missing, code 2 that the selector was not known.
struct FailureCase {
  std::vector<std::string> words;
  unsigned code;
  std::string fields;  // what was stored before the failure
};

// Fields are stored as they are taken, so a failure keeps the earlier ones. The final "report" is
// removed before anything else: with h, u, p, HUB, report the count drops from 6 to 5, the query
// is looked for at index 5, and the parse fails with code 1 although report is already set. An
// unknown selector leaves the service empty.
TEST(ArgumentsTest, FailsWithTheCodeAndKeepsWhatWasTaken) {
  const FailureCase cases[] = {
      {{}, 1, ",,,,,,,,,"},
      {{"h", "u"}, 1, "h,u,,,,,,,,"},
      {{"h", "u", "p", "HUB"}, 1, "h,u,p,HUB,,,,,,"},
      {{"h", "u", "p", "HUB", "report"}, 1, "h,u,p,HUB,,,,,,report"},
      {{"h", "u", "p", "HUB", "pattern"}, 1, "h,u,p,HUB,,,,,,"},
      {{"h", "u", "p", "HUB", "pattern_file", "report"}, 1, "h,u,p,HUB,,,,,,report"},
      {{"h", "u", "p", "HUB", "pattern", "P", "options"}, 1, "h,u,p,HUB,,P,,,,"},
      {{"h", "u", "p", "HUB", "pattern_file", "F", "options_file"}, 1, "h,u,p,HUB,,,F,,,"},
      {{"h", "u", "p", "XYZ", "Type"}, 2, "h,u,p,,,,,,,"},
      {{"h", "u", "p", "", "Type"}, 2, "h,u,p,,,,,,,"},
      // Only ASCII letters are upper-cased, so no other text can become a selector.
      {{"h", "u", "p", "h\u00fcb", "Type"}, 2, "h,u,p,,,,,,,"},
      {{"h", "u", "p", "HUB ", "Type"}, 2, "h,u,p,,,,,,,"},
  };
  for (const FailureCase& c : cases) {
    CommandLine line(c.words);
    Arguments arguments(line.argc(), line.argv());
    SCOPED_TRACE(c.fields);
    ASSERT_FALSE(arguments.Parse());
    // Fields reads the password itself; the mask belongs to the printed line and does not alter
    // the record.
    EXPECT_EQ(Fields(arguments), c.fields);
    EXPECT_EQ(arguments.failure.GetCode(), c.code);
  }
}

// With a count of 0 there is no last word to compare with "report", and the null list must not be
// read. The count is unsigned, so argc - 1 would wrap to 4294967295.
TEST(ArgumentsTest, AnEmptyWordListIsNotEnoughArguments) {
  Arguments arguments(0, nullptr);
  EXPECT_FALSE(arguments.Parse());
  EXPECT_EQ(arguments.failure.GetCode(), 1u);
}

// The expected function and line are the constants passed to MakeLineTag, so moving code within
// the parser does not change them.
struct OriginCase {
  std::vector<std::string> words;
  unsigned code;
  const char* message;
  const char* function;
  uint32_t line;
};

TEST(ArgumentsTest, ErrorsCarryTheirMessageAndOrigin) {
  const OriginCase cases[] = {
      {{"h"}, 1, "Not enought arguments specified", "Arg", 174},
      {{"h", "u", "p", "NOPE", "T"}, 2, "Unknown service specified", "FindService", 160},
  };
  for (const OriginCase& c : cases) {
    CommandLine line(c.words);
    Arguments arguments(line.argc(), line.argv());
    ASSERT_FALSE(arguments.Parse());
    const Common::ErrorRecord* record = arguments.failure.GetRecord();
    // Stops the test here, since the record is dereferenced below.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, c.code);
    // Widens the text character by character, which is enough because both messages are plain
    // ASCII.
    EXPECT_EQ(record->Message(), std::u16string(c.message, c.message + std::strlen(c.message)));
    EXPECT_STREQ(record->file, "enterprise/common/dml/tools/tarnwick/main");
    EXPECT_STREQ(record->function, c.function);
    EXPECT_EQ(record->line, c.line);
    // The tag has to agree with the one computed from the record's own file and the expected
    // function and line.
    EXPECT_EQ(record->tag, Common::MakeLineTag(record->file, c.function, c.line).tag);
    // Both errors arise in the parser itself and wrap no other.
    EXPECT_EQ(record->cause, nullptr);
  }
}

}  // namespace
}  // namespace Tarnwick
