// The catalogue generator run on small tables: what a complete table makes, and the tables it
// refuses (a language missing, placeholders that differ from the English, an unknown language).
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "tests/run_tool.h"

namespace {

// This repeats the generator's own list of archive languages. English is left out because it is
// built into the program and gets no entry in the archive. A language added to the generator must
// be added here too, or the entry count in the complete-table test no longer matches.
const char* const kLanguages[] = {"bg", "bn", "cs", "da", "de", "es", "fi", "fr",   "hi", "hu",
                                  "id", "it", "ja", "ko", "ms", "nb", "nl", "pl",   "pt", "pt_BR",
                                  "ru", "sr", "sv", "th", "tr", "vi", "zh", "zh_TW"};

std::string Fixture(const std::string& name) {
  return EndToEnd::SourcePath("tools/msgcat/testdata/" + name);
}

// msgcat over `tables`, its outputs in `dir`.
EndToEnd::RunResult Msgcat(const Testing::ScratchDir& dir, const std::vector<std::string>& tables) {
  // The order is that of the tool's command line: C++ source, index header, archive, then one or
  // more tables. With no table at all the tool prints its usage and ends with status 2, not the 1
  // of a refused table.
  std::vector<std::string> args = {dir.Path("builtin.cpp"), dir.Path("ids.h"),
                                   dir.Path("catalogue.zip")};
  args.insert(args.end(), tables.begin(), tables.end());
  return EndToEnd::RunProgram(EndToEnd::BinaryPath("msgcat"), args);
}

// Every entry of the zip archive at `path` by name.
std::map<std::string, std::string> Entries(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // An archive that cannot be opened gives an empty map, so the caller's own checks on the entries
  // report the failure.
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, i, 0, &stat) != 0) continue;
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (!file) continue;
    // An empty entry is not read but still counts as complete, since 0 equals its size; the
    // top-level "tarnwick.msg" is such an entry. A short or failed read (-1) differs from the size
    // and leaves the entry out of the map.
    const zip_int64_t n = content.empty() ? 0 : zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    if (n == static_cast<zip_int64_t>(content.size())) entries[stat.name] = content;
  }
  // Nothing was changed, so the archive is dropped rather than closed with a write.
  zip_discard(archive);
  return entries;
}

// A field that would run past the end of the image reads as 0, so an image cut short fails a
// comparison instead of being read outside its bytes.
uint32_t U32(const std::string& image, size_t at) {
  uint32_t value = 0;
  if (at + 4 <= image.size()) std::memcpy(&value, image.data() + at, 4);
  return value;
}

// The text of slot `index`: UTF-16 units up to their zero, or 8-bit bytes up to theirs.
std::u16string WideText(const std::string& image, unsigned index) {
  std::u16string text;
  // A slot holds the distance from its own position to its text, not an offset from the start of
  // the image. The slots begin after 8 bytes of size and stamp: slot 0 lies at 8, and if no
  // message names it, it holds 2756 and so leads to the empty text at 2764, right behind the 689
  // slots.
  for (size_t at = 8 + 4 * index + U32(image, 8 + 4 * index); at + 1 < image.size(); at += 2) {
    // The units are stored low byte first. The casts to unsigned char keep a byte of 0x80 or more
    // from being sign-extended, which would set all the high bits of the unit.
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(image[at]) |
                                            static_cast<unsigned char>(image[at + 1]) << 8);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

std::string NarrowText(const std::string& image, unsigned index) {
  const size_t at = 8 + 4 * index + U32(image, 8 + 4 * index);
  // The string made from the pointer ends at the text's zero byte, or at the string's own
  // terminator if the image lacks one. An offset beyond the image gives an empty text.
  return at < image.size() ? std::string(image.c_str() + at) : std::string();
}

// Widens byte by byte, which gives the right UTF-16 only for ASCII, so expected texts passed here
// must be ASCII.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Checks the archive through the same steps a reader of an image takes: find the language's entry,
// then follow a slot to its text. Slot 21 stands for the UTF-16 texts and slot 669 for the 8-bit
// ones.
TEST(MsgcatTest, CompleteTableMakesAnImageForEveryLanguage) {
  const Testing::ScratchDir dir("msgcat_test");
  const EndToEnd::RunResult r = Msgcat(dir, {Fixture("complete.txt")});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.errors, "");

  const std::map<std::string, std::string> entries = Entries(dir.Path("catalogue.zip"));
  // The two entries beyond the languages are "locales" and the empty top-level "tarnwick.msg".
  EXPECT_EQ(entries.size(), 2 + std::size(kLanguages));
  ASSERT_TRUE(entries.count("locales"));
  // The list is compared literally because its order is not that of kLanguages, and because it
  // names "en", which has no directory of its own.
  EXPECT_EQ(
      entries.at("locales"),
      "en,bn,bg,cs,da,de,es,fr,ko,id,it,hi,hu,ms,nl,ja,nb,pl,pt,pt_BR,ru,fi,sr,sv,th,tr,vi,zh,"
      "zh_TW");
  ASSERT_TRUE(entries.count("tarnwick.msg"));
  EXPECT_EQ(entries.at("tarnwick.msg"), "");
  for (const std::string lang : kLanguages) {
    SCOPED_TRACE(lang);
    const auto entry = entries.find(lang + "/tarnwick.msg");
    ASSERT_NE(entry, entries.end());
    const std::string& image = entry->second;
    // The first field counts the whole image, header and texts included; the second is the stamp
    // that the generator puts into every image.
    EXPECT_EQ(U32(image, 0), image.size());
    EXPECT_EQ(U32(image, 4), 694u);
    // The table spells the line break as a backslash and an "n"; the image must hold the real
    // character. The placeholders stay as they are, in the order of the translation.
    EXPECT_EQ(WideText(image, 21), Wide("[" + lang + "] {1} greets {0}\n"));
    EXPECT_EQ(NarrowText(image, 669), lang + "_XX");
  }
}

// One edit of the complete table and the messages that the tool must print for it.
struct RefusedCase {
  const char* what;
  std::string remove;  // a line of the complete table, replaced by `add` ("": `add` goes after the
                       // first message's header)
  std::string add;     // "" for none
  // Each is searched for as a part of the output, so the directory in front of "complete.txt" does
  // not matter.
  std::vector<std::string> said;  // each on standard error
};

TEST(MsgcatTest, RefusesTablesWithATextMissingOrItsPlaceholdersChanged) {
  const RefusedCase cases[] = {
      {"a language missing",
       "ja: [ja] {1} greets {0}\\n",
       "",
       {"complete.txt:3: message Greeting (@21) has no text in ja\n"}},
      {"a language missing in an 8-bit slot",
       "pt_BR: pt_BR_XX",
       "",
       {"complete.txt:34: message LocaleName (@669) has no text in pt_BR\n"}},
      {"a placeholder dropped",
       "ko: [ko] {1} greets {0}\\n",
       "ko: [ko] greets {0}\\n",
       {"the ko text of message Greeting (@21) has the placeholders {0}, the en text {0} {1}\n"}},
      {"a placeholder doubled",
       "th: [th] {1} greets {0}\\n",
       "th: [th] {1} greets {0} and {00}\\n",
       {"the th text of message Greeting (@21) has the placeholders {0} {0} {1}, the en text "
        "{0} {1}\n"}},
      {"a placeholder renumbered",
       "vi: [vi] {1} greets {0}\\n",
       "vi: [vi] {2} greets {0}\\n",
       {"the vi text of message Greeting (@21) has the placeholders {0} {2}, the en text {0} "
        "{1}\n"}},
      {"an empty translation",
       "fi: [fi] {1} greets {0}\\n",
       "fi: ",
       {"the fi text of message Greeting (@21) is empty\n",
        "the fi text of message Greeting (@21) has the placeholders none, the en text {0} {1}\n"}},
      {"an 8-bit text that is not ASCII",
       "ja: ja_XX",
       "ja: ja_JP\xC3\xA9",
       {"the ja text of message LocaleName (@669) is an 8-bit text and must be printable ASCII\n"}},
      {"a language the archive does not have",
       "",
       "jp: [jp] {1} greets {0}\\n",
       {"complete.txt:4: jp is no language of the archive\n"}},
  };
  const Testing::ScratchDir fixtures("msgcat_test_fixture");
  std::ifstream in(Fixture("complete.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stops here with one clear failure when the fixture cannot be read or has shrunk, before any
  // case runs on it.
  ASSERT_GT(lines.size(), 30u);

  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string table;
    bool edited = false;
    for (const std::string& line : lines) {
      // The whole line has to match, escapes included. With an empty `add` the line simply
      // disappears and later lines move up by one.
      if (!c.remove.empty() && line == c.remove) {
        if (!c.add.empty()) table += c.add + "\n";
        edited = true;
        continue;
      }
      table += line + "\n";
      if (c.remove.empty() && !edited && line == "@21 Greeting") {
        table += c.add + "\n";
        edited = true;
      }
    }
    // If the fixture's wording changes, no line matches and the table stays complete; this tells
    // that apart from a tool that fails to refuse.
    ASSERT_TRUE(edited);
    const Testing::ScratchDir dir("msgcat_test");
    // The edited table keeps the name complete.txt, which some of the expected messages contain.
    const EndToEnd::RunResult r = Msgcat(dir, {fixtures.Write("complete.txt", table)});
    EXPECT_EQ(r.status, 1);
    for (const std::string& said : c.said) {
      EXPECT_NE(r.errors.find(said), std::string::npos) << r.errors;
    }
    // Nothing is made from a refused table.
    EXPECT_FALSE(std::ifstream(dir.Path("catalogue.zip")).is_open());
    EXPECT_FALSE(std::ifstream(dir.Path("builtin.cpp")).is_open());
  }
}

// A message added with only its English, German and Russian texts fails the build, naming the
// message and every language it lacks; so does each other such message in the same run.
TEST(MsgcatTest, AMessageAddedWithoutAllItsLanguagesFailsTheBuild) {
  const Testing::ScratchDir dir("msgcat_test");
  const std::string added = Fixture("new_message.txt");
  // Both tables fill one set of messages, so the added one must use an index and a name that
  // complete.txt does not.
  const EndToEnd::RunResult r = Msgcat(dir, {Fixture("complete.txt"), added});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, which also shows that the complete table adds no problem of its
  // own. The languages come in the order of kLanguages, with de and ru left out.
  EXPECT_EQ(r.errors, "msgcat: " + added +
                          ":3: message Farewell (@22) has no text in bg, bn, cs, da, es, fi, fr, "
                          "hi, hu, id, it, ja, ko, ms, nb, nl, pl, pt, pt_BR, sr, sv, th, tr, vi, "
                          "zh, zh_TW\n");
  EXPECT_FALSE(std::ifstream(dir.Path("catalogue.zip")).is_open());
}

}  // namespace
