// Base64 element texts as memory files: what decodes, what does not, and reads at odd positions.
#include "core/xml/memory_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/base64.h"

namespace {

// Puts base64 texts into a node, decodes them and reads the resulting files back. Decode builds
// the node and ReadAll takes the whole content from the current position, which is the start for a
// new file. The first tests settle which texts decode and to which bytes, with the encoder as a
// cross-check. The later ones move about in a small file and ask it for operations it does not
// support.
std::unique_ptr<ri_file> Decode(const std::u16string& text) {
  xml_node node("data");
  node.Text[0] = text;
  return DecodeBase64ToMemoryFile(node);
}

std::string ReadAll(ri_file& file) {
  std::string out(file.GetSize(), '\0');
  uint64_t got = 0;
  file.Read(out.data(), out.size(), &got);
  // A short read would otherwise leave zero bytes in the result that look like content.
  EXPECT_EQ(got, out.size());
  return out;
}

TEST(DecodeBase64ToMemoryFile, DecodesValidTexts) {
  const struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u"TWFu", "Man"},
      {u"TWE=", "Ma"},
      {u"TQ==", "M"},
      {u" T Q = = ", "M"},
      {u"\tT\r\nQ\n=\r\n=\n", "M"},
      {u"TWFu\nTWFu", "ManMan"},
      {u"TW E=  ", "Ma"},
      {u"   ", ""},
      {u"AAEC/+8=", std::string("\x00\x01\x02\xFF\xEF", 5)},
      // The bits below the written ones are ignored.
      {u"TR==", "M"},
      {u"TWF=", "Ma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    auto file = Decode(c.text);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetSize(), c.bytes.size());
    EXPECT_EQ(ReadAll(*file), c.bytes);
  }
}

TEST(DecodeBase64ToMemoryFile, RefusesInvalidTexts) {
  // The texts lack padding, have too much of it, carry characters after it, or hold a character
  // outside the alphabet. Vertical tab, form feed and NUL do not count as blanks. U+0141 has the
  // low byte of "A", so a decoder that cut characters to eight bits would wrongly take it.
  for (const std::u16string& text :
       {std::u16string(u"TQ="), std::u16string(u"TQ"), std::u16string(u"T==="),
        std::u16string(u"T"), std::u16string(u"TWFu="), std::u16string(u"TWE=x"),
        std::u16string(u"TQ==="), std::u16string(u"TQ==TQ=="), std::u16string(u"="),
        std::u16string(u"TW-u"), std::u16string(u"TW_u"), std::u16string(u"TW\vu"),
        std::u16string(u"TW\fu"), std::u16string(u"TW\u00C4u"), std::u16string(u"TW\u0141u"),
        std::u16string(u"TWFu\0", 5), std::u16string(u"TQ=x="), std::u16string(u"TQ= =x")}) {
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_EQ(Decode(text), nullptr);
  }
}

// Whatever the encoder writes, padded, the decoder gives back.
TEST(DecodeBase64ToMemoryFile, ReadsBackWhatTheEncoderWrites) {
  std::string bytes;
  // In round n there are n bytes, so every remainder by three, and with it every padding length,
  // comes up.
  for (int n = 0; n < 300; ++n) {
    // Rounds up to whole groups of four characters: 0 bytes need 0, 1 to 3 need 4, and 4 need 8.
    std::vector<uint8_t> encoded((bytes.size() + 2) / 3 * 4);
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    uint8_t* end = Common::Base64Encode(encoded.data(), begin, begin + bytes.size(),
                                        Common::kBase64Alphabet, true);
    auto file = Decode(std::u16string(encoded.data(), end));
    ASSERT_NE(file, nullptr) << n;
    EXPECT_EQ(ReadAll(*file), bytes) << n;
    // The factor 37 is odd, so 256 rounds in a row append 256 different byte values.
    bytes += static_cast<char>(n * 37 + 11);
  }
}

TEST(MemoryFile, ReadsOnlyInsideItsBytes) {
  auto file = Decode(u"AAECAwQFBgcICQ==");  // ten bytes 0..9
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->GetSize(), 10u);
  char buffer[16] = {};
  // Starts at a value no read here can return, so a Read that failed to set it would show.
  uint64_t got = 99;

  EXPECT_EQ(file->Seek(7), 7u);
  // Only 3 of the 10 bytes asked for lie between position 7 and the end.
  file->Read(buffer, 10, &got);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buffer, 3), std::string("\x07\x08\x09"));
  EXPECT_EQ(file->SeekCurrent(0), 10u);  // the position stops at the end

  file->Seek(-1);
  file->Read(buffer, 4, &got);
  EXPECT_EQ(got, 0u);
  file->Seek(11);
  file->Read(buffer, 4, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(file->SeekEnd(0), 10u);
  file->Read(buffer, 4, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(file->Failed());  // reading past the end is not an error of its own

  // Counts from the end, 10 - 4 = 6, and the next move goes back to 4.
  EXPECT_EQ(file->SeekEnd(-4), 6u);
  EXPECT_EQ(file->SeekCurrent(-2), 4u);
  // A read of no bytes must leave the position alone; the next one still starts at byte 4.
  file->Read(buffer, 0, &got);
  EXPECT_EQ(got, 0u);
  file->Read(buffer, 2, &got);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buffer[0], 4);
  file->Rewind();
  file->Read(buffer, 1, &got);
  EXPECT_EQ(buffer[0], 0);
  // Absurd moves give absurd positions, never undefined behaviour or a read.
  file->Seek(INT64_MAX);
  // The sum goes past the range of a signed 64-bit position.
  file->SeekCurrent(INT64_MAX);
  file->Read(buffer, 4, &got);
  EXPECT_EQ(got, 0u);
}

TEST(MemoryFile, RefusesWhatItDoesNotOfferAndThenReadsNothing) {
  auto file = Decode(u"TWFu");
  ASSERT_NE(file, nullptr);
  file->LockShared(0, 1, false);
  EXPECT_EQ(file->GetLastError().GetCode(), kFileErrorNotSupported);
  file->Unlock(0, 1);
  file->IOCTL(nullptr);
  EXPECT_EQ(file->GetLastError().GetCode(), kFileErrorNotSupported);
  char buffer[4];
  uint64_t got = 9;
  file->Read(buffer, 3, &got);
  EXPECT_EQ(got, 0u);  // a file holding an error reads nothing
  // The stored error stops reads but does not hide the size.
  EXPECT_EQ(file->GetSize(), 3u);
}

}  // namespace
