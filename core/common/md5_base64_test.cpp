/*
 * Checks MD5 and Base64 against published vectors and then against themselves. MD5 digests made
 * from one update, from many small ones and from the single call must agree, as these take
 * different ways through buffering and padding. For Base64, small helpers turn the returned end
 * pointer into a string with marker characters, so that a table row can state the whole outcome;
 * the long-text test calls the functions directly and compares decoded bytes with their source or
 * with the decoding of an undisturbed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/base64.h"
#include "core/common/md5.h"

namespace Common {
namespace {

// Two lower-case digits per byte, high half first, to match the spelling of the expected digests.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

TEST(Md5Test, Rfc1321Vectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {[] {
         std::string eightTimes;
         for (int i = 0; i < 8; ++i) eightTimes += "1234567890";
         return eightTimes;
       }(),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // One context for every digest: Final leaves it cleared for the next Init.
  Md5Context context;
  for (const auto& c : cases) {
    Md5Init(context);
    Md5Update(context, reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    uint8_t digest[16];
    Md5Final(context, digest);
    EXPECT_EQ(Hex(digest, 16), c.digest) << c.input;
    // The count and first state word stand for the cleared context: after Md5Init the word would
    // be nonzero, so zero shows that Md5Final wiped it.
    EXPECT_EQ(context.count, 0u);
    EXPECT_EQ(context.state[0], 0u);
  }
}

TEST(Md5Test, PiecewiseUpdatesAgreeAcrossBlockBoundaries) {
  std::string input;
  // The values wrap around as bytes; 200 of them make three whole blocks and a tail of 8.
  for (int i = 0; i < 200; ++i) input += static_cast<char>(i * 7);
  auto digestOf = [&](size_t piece) {
    Md5Context context;
    Md5Init(context);
    for (size_t at = 0; at < input.size(); at += piece) {
      // The last piece may be shorter: 200 bytes in pieces of 65 end with one of 5.
      const size_t n = std::min(piece, input.size() - at);
      Md5Update(context, reinterpret_cast<const uint8_t*>(input.data()) + at, n);
    }
    uint8_t digest[16];
    Md5Final(context, digest);
    return Hex(digest, 16);
  };
  const std::string whole = digestOf(input.size());
  // Pieces of 1 and 3 mostly take the short path of Md5Update, and now and then complete a block.
  // 55 and 56 lie around the place of the bit count, and 63, 64 and 65 around the block size, so
  // that a piece ends just before, on or after a boundary.
  for (size_t piece : {1, 3, 55, 56, 63, 64, 65}) EXPECT_EQ(digestOf(piece), whole) << piece;
}

TEST(Md5Test, OneCallAgreesWithTheContextAtEveryTailLength) {
  // Tails that leave room for the bit count in their block and tails that need a second one.
  std::vector<uint8_t> input(200);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 13 + 1);
  // Sizes 0 to 200 run through every remainder of 64, the change from one tail block to two
  // between 55 and 56 included.
  for (size_t size = 0; size <= input.size(); ++size) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, input.data(), size);
    uint8_t expected[16];
    Md5Final(context, expected);
    uint8_t digest[16];
    Md5(input.data(), size, digest);
    EXPECT_EQ(Hex(digest, 16), Hex(expected, 16)) << size;
  }
  uint8_t digest[16];
  Md5(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
  EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

std::string Encode(const std::string& bytes, bool pad) {
  // Room for the padded form, four characters for each group of up to three bytes, whether or not
  // `pad` is set.
  std::string out((bytes.size() + 2) / 3 * 4, '#');
  auto begin = reinterpret_cast<const uint8_t*>(bytes.data());
  auto dest = reinterpret_cast<uint8_t*>(out.data());
  uint8_t* end = Base64Encode(dest, begin, begin + bytes.size(), kBase64Alphabet, pad);
  // A "|" marks output shorter than the padded size: "Ma" without padding gives three of four
  // characters, hence "TWE|".
  return out.substr(0, end - dest) + (end - dest < static_cast<long>(out.size()) ? "|" : "");
}

TEST(Base64Test, Rfc4648Vectors) {
  // The last row needs its explicit length because it contains a zero byte. Its bits split into
  // 62, 63, 60 and 0, which brings in the two symbols that are neither letters nor digits.
  const struct {
    std::string bytes;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"Man", "TWFu", "TWFu"},
      {"Ma", "TWE=", "TWE|"},
      {"M", "TQ==", "TQ|"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE|"},
      {std::string("\xFB\xFF\x00", 3), "+/8A", "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes, true), c.padded) << c.bytes;
    EXPECT_EQ(Encode(c.bytes, false), c.unpadded) << c.bytes;
  }
}

// The text decoded with or without `strict`; "!" when it is refused.
std::string Decode(const std::u16string& text, bool strict) {
  // An upper bound for either mode, with some slack: 7 characters get 6 bytes, although "Zm9vYmE"
  // decodes to 5.
  std::string out((3 * text.size() + 6) / 4, '\0');
  auto* dest = reinterpret_cast<uint8_t*>(out.data());
  uint8_t* end =
      DecodeBase64(dest, text.data(), text.data() + text.size(), kBase64DecodeTable.data(), strict);
  // A null end means refusal. An empty text must return a real pointer, so that it gives "" and
  // not "!".
  return end ? out.substr(0, end - dest) : "!";
}

// Only strict decoding needs the padding of a last group cut short; both refuse everything else.
TEST(Base64Test, DecodesStrictAndLenient) {
  // A single left-over character, as in "Zm9vY", carries only 6 bits and cannot make a byte, so
  // even lenient decoding refuses it. Padding that has begun must be complete and end the text,
  // while white space may stand within it.
  const struct {
    std::u16string text;
    const char* strict;
    const char* lenient;
  } cases[] = {
      {u"", "", ""},
      {u"Zm9vYmFy", "foobar", "foobar"},
      {u"Zm9vYmE=", "fooba", "fooba"},
      {u"Zm9vYmE", "!", "fooba"},
      {u"Zm9vYg", "!", "foob"},
      {u"Zm9vY", "!", "!"},
      {u"Zm9v Yg ==\n", "foob", "foob"},
      {u"Zg=", "!", "!"},
      {u"Zg==x", "!", "!"},
      {u"Z===", "!", "!"},
      {u"Zm9\u00FF", "!", "!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.text, true), c.strict) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(Decode(c.text, false), c.lenient) << std::string(c.text.begin(), c.text.end());
  }
}

// Long texts go sixteen characters at a time where the machine can: every length, every
// character of the alphabet, and a unit that is not base64 (or only looks like it in its low
// byte) at every place must decode exactly as one character at a time would.
TEST(Base64Test, DecodesLongTextsLikeShortOnes) {
  std::string bytes;
  // The i / 7 term shifts the pattern slowly, so that the bytes do not simply repeat every 256
  // places.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 37 + i / 7);
  // The step grows with n: lengths 0 to 16 come one by one, then 18, 20 and so on, which keeps all
  // remainders of three in play.
  for (size_t n = 0; n <= bytes.size(); n += 1 + n / 16) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::string text((n + 2) / 3 * 4, '\0');
    auto* textEnd = Base64Encode(reinterpret_cast<uint8_t*>(text.data()), data, data + n,
                                 kBase64Alphabet, true);
    text.resize(reinterpret_cast<char*>(textEnd) - text.data());
    const std::u16string wide(text.begin(), text.end());
    std::vector<uint8_t> out((3 * wide.size() + 6) / 4);
    const uint8_t* end = DecodeBase64(out.data(), wide.data(), wide.data() + wide.size(),
                                      kBase64DecodeTable.data(), true);
    // Fatal for the test, because the next check subtracts from this pointer.
    ASSERT_NE(end, nullptr) << n;
    EXPECT_EQ(std::string(out.cbegin(), out.cbegin() + (end - out.data())), bytes.substr(0, n))
        << n;
  }
  std::u16string all;
  // Two alphabets make 128 characters, a multiple of four, so strict decoding needs no padding
  // here.
  for (int round = 0; round < 2; ++round) {
    for (const char* c = kBase64Alphabet; *c; ++c) all += static_cast<char16_t>(*c);
  }
  // 40 places cover two full runs of sixteen and half of a third.
  for (size_t at = 0; at < 40; ++at) {
    // The first three have the low bytes of "A", "A" and "+", so a decoder that drops the high
    // byte would accept them. Most of the others are direct neighbours of the alphabet's ranges,
    // such as "@" before "A" and "[" after "Z", and catch a range test that is off by one.
    for (const char16_t bad : {u'\u0141', u'\uFF41', u'\u012B', u'\0', u'\x80', u'@', u'[', u'`',
                               u'{', u'.', u':', u'*', u',', u'-'}) {
      std::u16string text = all;
      text[at] = bad;
      std::vector<uint8_t> out((3 * text.size() + 6) / 4);
      EXPECT_EQ(DecodeBase64(out.data(), text.data(), text.data() + text.size(),
                             kBase64DecodeTable.data(), true),
                nullptr)
          << at;
    }
    std::u16string spaced = all;
    // The two skipped characters also shift all that follows against the runs of sixteen, yet the
    // decoded bytes must stay the same.
    spaced.insert(at, u"\r\n");
    std::vector<uint8_t> plain((3 * all.size() + 6) / 4);
    std::vector<uint8_t> out((3 * spaced.size() + 6) / 4);
    const uint8_t* plainEnd = DecodeBase64(plain.data(), all.data(), all.data() + all.size(),
                                           kBase64DecodeTable.data(), true);
    const uint8_t* end = DecodeBase64(out.data(), spaced.data(), spaced.data() + spaced.size(),
                                      kBase64DecodeTable.data(), true);
    ASSERT_NE(end, nullptr) << at;
    EXPECT_EQ(std::vector<uint8_t>(out.cbegin(), out.cbegin() + (end - out.data())),
              std::vector<uint8_t>(plain.cbegin(), plain.cbegin() + (plainEnd - plain.data())))
        << at;
  }
}

}  // namespace
}  // namespace Common
