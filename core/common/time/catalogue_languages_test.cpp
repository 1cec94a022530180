// Every language of the resource archive as this program carries it: an image with every message
// the system uses, each with the placeholders of its English text, and the locale slots of that
// language, whose locale name the date formatter knows.
#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "platform/glossar/resource_api.h"

namespace Common {
namespace Detail {
// Defined with the catalogue, not here. An entry with bit 0x8000 set stands for a locale slot; any
// other entry is the index of a message.
extern const uint16_t kNamedSlots[];
extern const uint32_t kNamedSlotCount;
}  // namespace Detail

namespace {

// The eight locale slots of one image.
struct LocaleSlots {
  const char* directory;  // in the archive; "" for the built-in English image
  const char* codePage;
  const char* consoleCodePage;
  const char* languageTags;
  const char* number;
  const char* languageId;
  const char* name;
  const char* tag;
  const char* fontCharsets;
};

// The expected values, compared exactly. The first row is English, which has no directory in the
// archive, so the loops that open archived images skip it. A new language needs a row here and its
// place in the list that the first test expects.
const LocaleSlots kLanguages[] = {
    {"", "windows-1252", "windows-850", "en-US", "1", "0x0409", "en_US", "en-US",
     "iso10646-1,iso8859-1"},
    {"bg", "windows-1251", "windows-866", "bg-BG", "1", "0x0402", "bg_BG", "bg-BG",
     "iso10646-1,microsoft-cp1251"},
    {"bn", "utf-8", "utf-8", "bn-BD", "1", "0x0845", "bn_BD", "bn-BD", "iso10646-1"},
    {"cs", "windows-1250", "windows-852", "cs-CZ", "1", "0x0405", "cs_CZ", "cs-CZ",
     "iso10646-1,iso8859-2"},
    {"da", "windows-1252", "windows-850", "da-DK", "1", "0x0406", "da_DK", "da-DK",
     "iso10646-1,iso8859-1"},
    {"de", "windows-1252", "windows-850", "de-DE", "1", "0x0407", "de_DE", "de-DE",
     "iso10646-1,iso8859-1"},
    {"es", "windows-1252", "windows-850", "es-ES", "1", "0x0C0A", "es_ES", "es-ES",
     "iso10646-1,iso8859-1"},
    {"fi", "windows-1252", "windows-850", "fi-FI", "1", "0x040B", "fi_FI", "fi-FI",
     "iso10646-1,iso8859-1"},
    {"fr", "windows-1252", "windows-850", "fr-FR", "1", "0x040C", "fr_FR", "fr-FR",
     "iso10646-1,iso8859-1"},
    {"hi", "utf-8", "utf-8", "hi-IN", "1", "0x0439", "hi_IN", "hi-IN", "iso10646-1"},
    {"hu", "windows-1250", "windows-852", "hu-HU", "1", "0x040E", "hu_HU", "hu-HU",
     "iso10646-1,iso8859-2"},
    {"id", "windows-1252", "windows-850", "id-ID", "1", "0x0421", "id_ID", "id-ID",
     "iso10646-1,iso8859-1"},
    {"it", "windows-1252", "windows-850", "it-IT", "1", "0x0410", "it_IT", "it-IT",
     "iso10646-1,iso8859-1"},
    {"ja", "windows-932", "windows-932", "ja-JP", "1", "0x0411", "ja_JP", "ja-JP",
     "iso10646-1,jisx0208.1983-0,jisx0201.1976-0"},
    {"ko", "windows-949", "windows-949", "ko-KR", "1", "0x0412", "ko_KR", "ko-KR",
     "iso10646-1,ksc5601.1987-0"},
    {"ms", "windows-1252", "windows-850", "ms-MY", "1", "0x043E", "ms_MY", "ms-MY",
     "iso10646-1,iso8859-1"},
    {"nb", "windows-1252", "windows-850", "nb-NO", "1", "0x0414", "nb_NO", "nb-NO",
     "iso10646-1,iso8859-1"},
    {"nl", "windows-1252", "windows-850", "nl-NL", "1", "0x0413", "nl_NL", "nl-NL",
     "iso10646-1,iso8859-1"},
    {"pl", "windows-1250", "windows-852", "pl-PL", "1", "0x0415", "pl_PL", "pl-PL",
     "iso10646-1,iso8859-2"},
    {"pt", "windows-1252", "windows-850", "pt-PT", "1", "0x0816", "pt_PT", "pt-PT",
     "iso10646-1,iso8859-1"},
    {"pt_BR", "windows-1252", "windows-850", "pt-BR", "1", "0x0416", "pt_BR", "pt-BR",
     "iso10646-1,iso8859-1"},
    {"ru", "windows-1251", "windows-866", "ru-RU", "1", "0x0419", "ru_RU", "ru-RU",
     "iso10646-1,koi8-r"},
    {"sr", "windows-1251", "windows-855", "sr-Cyrl-RS", "1", "0x281A", "sr_RS", "sr-Cyrl-RS",
     "iso10646-1,iso8859-5"},
    {"sv", "windows-1252", "windows-850", "sv-SE", "1", "0x041D", "sv_SE", "sv-SE",
     "iso10646-1,iso8859-1"},
    {"th", "windows-874", "windows-874", "th-TH", "1", "0x041E", "th_TH", "th-TH",
     "iso10646-1,tis620-0"},
    {"tr", "windows-1254", "windows-857", "tr-TR", "1", "0x041F", "tr_TR", "tr-TR",
     "iso10646-1,iso8859-9"},
    {"vi", "windows-1258", "windows-1258", "vi-VN", "1", "0x042A", "vi_VN", "vi-VN",
     "iso10646-1,viscii1.1-1"},
    {"zh", "windows-936", "windows-936", "zh-CN", "1", "0x0804", "zh_CN", "zh-CN",
     "iso10646-1,gb2312.1980-0"},
    {"zh_TW", "windows-950", "windows-950", "zh-TW", "1", "0x0404", "zh_TW", "zh-TW",
     "iso10646-1,big5-0"},
};

std::string Language(const LocaleSlots& l) { return *l.directory ? l.directory : "en"; }

// One catalogue image as the archive holds it.
class Image {
 public:
  // The image of `directory` ("" for the built-in one); empty when the archive has none.
  explicit Image(const char* directory) {
    uint32_t size = 0;
    // The array belongs to this function once loaded, and its length comes back through `size`.
    // When nothing is loaded, `bytes_` stays empty.
    std::unique_ptr<uint8_t[]> data(
        ResourceApi::LoadFile(GetResourceModule(), "tarnwick.msg", directory, &size));
    if (data) bytes_.assign(reinterpret_cast<const char*>(data.get()), size);
  }

  const std::string& Bytes() const { return bytes_; }
  // To be checked before Wide or Narrow: they follow the offsets in the image without comparing
  // them with its size.
  bool Acceptable() const {
    return IsAcceptableCatalogue(reinterpret_cast<const uint8_t*>(bytes_.data()),
                                 static_cast<uint32_t>(bytes_.size()));
  }
  // For messages, which are held as UTF-16 up to a zero unit. The locale slots are byte strings
  // and go through Narrow instead.
  std::u16string Wide(unsigned index) const {
    return std::u16string(reinterpret_cast<const char16_t*>(Text(index)));
  }
  std::string Narrow(unsigned index) const { return reinterpret_cast<const char*>(Text(index)); }

 private:
  // Finds a text by its index: 8 bytes of header, then a table of 4-byte offsets, each counted
  // from its own table entry and not from the start of the image. Index 3 has its entry at 8 + 4 *
  // 3 = 20; an offset of 100 there leads to byte 120.
  const uint8_t* Text(unsigned index) const {
    const auto* slot = reinterpret_cast<const uint8_t*>(bytes_.data()) + 8 + 4 * index;
    uint32_t offset;
    // Copied out rather than read through a uint32_t pointer, which would need an aligned address
    // and break the aliasing rules.
    std::memcpy(&offset, slot, sizeof offset);
    return slot + offset;
  }
  std::string bytes_;
};

// How often each argument shows in the text filled with distinct arguments: what a user sees of
// the placeholders, by the filling's own rules.
std::map<size_t, int> ArgumentsShown(const std::u16string& text) {
  std::vector<std::u16string> args;
  for (char16_t i = 0; i < 64; ++i) args.push_back(std::u16string{u'\x01', char16_t(u'A' + i)});
  const std::u16string filled = FormatMessage(text, args);
  std::map<size_t, int> shown;
  // The second condition keeps a marker at the very end from being read together with a letter
  // that is not there.
  for (size_t at = filled.find(u'\x01'); at != std::u16string::npos && at + 1 < filled.size();
       at = filled.find(u'\x01', at + 1)) {
    ++shown[filled[at + 1] - u'A'];
  }
  return shown;
}

// LANGUAGE, LC_ALL and LC_MESSAGES customarily outrank LANG, so they are removed to let LANG
// decide. The environment is changed first, because the reload is what makes the catalogue follow
// it.
void SwitchLanguage(const std::string& lang) {
  setenv("LANG", lang.c_str(), 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  ReloadMessageCatalogue();
}

class CatalogueLanguagesTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so no language leaks into the next test of the
  // process.
  void TearDown() override { SwitchLanguage("C"); }
};

TEST_F(CatalogueLanguagesTest, ArchiveHoldsADirectoryPerLanguageAndTheirList) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> locales(
      ResourceApi::LoadFile(GetResourceModule(), "locales", "", &size));
  ASSERT_NE(locales, nullptr);
  // The whole list is compared, order and separators included; it is not alphabetical, so "bn"
  // stands before "bg".
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(locales.get()), size),
      "en,bn,bg,cs,da,de,es,fr,ko,id,it,hi,hu,ms,nl,ja,nb,pl,pt,pt_BR,ru,fi,sr,sv,th,tr,vi,zh,"
      "zh_TW");
  EXPECT_EQ(Image("").Bytes(), "");  // English is the built-in image
  for (const LocaleSlots& l : kLanguages) {
    if (!*l.directory) continue;
    SCOPED_TRACE(l.directory);
    const Image image(l.directory);
    // More than the 8 bytes that come before the offset table, so there is something besides the
    // header.
    EXPECT_GT(image.Bytes().size(), 8u);
    EXPECT_TRUE(image.Acceptable());
  }
}

TEST_F(CatalogueLanguagesTest, EveryMessageInEveryLanguageShowsTheEnglishArguments) {
  // The program's own lookups serve as the English reference below, so it must be on the built-in
  // image first.
  SwitchLanguage("C");
  for (const LocaleSlots& l : kLanguages) {
    if (!*l.directory) continue;
    SCOPED_TRACE(l.directory);
    const Image image(l.directory);
    // Fatal for the test, because the loop below would otherwise follow offsets of an image that
    // was refused.
    ASSERT_TRUE(image.Acceptable());
    for (uint32_t i = 0; i < Detail::kNamedSlotCount; ++i) {
      if (Detail::kNamedSlots[i] & 0x8000) continue;  // a locale slot
      // Entries with the high bit were skipped above, so the value is the index as it stands and
      // needs no mask.
      const unsigned index = Detail::kNamedSlots[i];
      const std::u16string english = LookupMessage(index);
      const std::u16string text = image.Wide(index);
      EXPECT_FALSE(text.empty()) << "message " << index;
      // Compares counts per argument: a translation that drops, adds or repeats one fails, while
      // one that only reorders them passes.
      EXPECT_EQ(ArgumentsShown(text), ArgumentsShown(english)) << "message " << index;
      std::string utf8;
      EXPECT_TRUE(Utf16ToUtf8(utf8, text.c_str())) << "message " << index;
    }
  }
}

TEST_F(CatalogueLanguagesTest, LocaleSlotsHoldTheLanguagesOwnValues) {
  for (const LocaleSlots& l : kLanguages) {
    SCOPED_TRACE(Language(l));
    // Needed in every round, since the end of the loop body leaves the row's own language switched
    // on.
    SwitchLanguage("C");
    const Image archived(l.directory);
    // English has no archived image to read, so its slots come from the running program, which the
    // switch above put on the built-in one.
    auto slot = [&](unsigned index) {
      return *l.directory ? archived.Narrow(index) : std::string(LookupNarrowMessage(index));
    };
    EXPECT_EQ(slot(Msg::LocaleCodePage), l.codePage);
    EXPECT_EQ(slot(Msg::LocaleConsoleCodePage), l.consoleCodePage);
    EXPECT_EQ(slot(Msg::LocaleLanguageTags), l.languageTags);
    EXPECT_EQ(slot(Msg::LocaleNumber), l.number);
    EXPECT_EQ(slot(Msg::LocaleLanguageId), l.languageId);
    EXPECT_EQ(slot(Msg::LocaleName), l.name);
    EXPECT_EQ(slot(Msg::LocaleLanguageTag), l.tag);
    EXPECT_EQ(slot(Msg::LocaleFontCharsets), l.fontCharsets);

    // The names agree with the directory: "pt_BR" is pt_BR, "zh" a locale of zh.
    const std::string name = l.name;
    const std::string language = Language(l);
    // rfind with position 0 is a test for a prefix. A bare language gets an underscore, so "pt"
    // asks for "pt_" and accepts pt_PT; a directory with a region, such as "pt_BR", must match as
    // it is.
    EXPECT_EQ(name.rfind(language.find('_') == std::string::npos ? language + "_" : language, 0),
              0u);
    // Only the language part is compared, up to the underscore: "zh_TW" asks for "zh-", and "sr"
    // accepts sr-Cyrl-RS with its script in between.
    EXPECT_EQ(std::string(l.tag).rfind(language.substr(0, language.find('_')) + "-", 0), 0u);
    EXPECT_NE(std::string(l.languageTags).find(l.tag), std::string::npos);

    // A user whose environment names that locale gets this image.
    SwitchLanguage(name + ".UTF-8");
    EXPECT_STREQ(LookupNarrowMessage(Msg::LocaleName), l.name);
  }
}

// The date formatter takes its locale from slot 669 when ICU has none of its own: each name must
// be one that ICU has data for, or dates would fall back to another language's forms.
TEST_F(CatalogueLanguagesTest, DateFormatterKnowsEveryLocaleName) {
  for (const LocaleSlots& l : kLanguages) {
    SCOPED_TRACE(l.name);
    const icu::Locale locale = icu::Locale::createFromName(l.name);
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
    ASSERT_NE(format, nullptr);
    UErrorCode status = U_ZERO_ERROR;
    // The valid locale is the most specific one ICU has data for, which may be less specific than
    // the one asked for. Hence only the languages are compared: falling back from de_DE to de
    // passes, falling back to another language or to the root does not.
    const icu::Locale valid = format->getLocale(ULOC_VALID_LOCALE, status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_STREQ(valid.getLanguage(), locale.getLanguage());
  }
}

}  // namespace
}  // namespace Common
