/*
 * Pins the byte layout of error blobs and how the reader treats intact, cut, damaged and oversized
 * input. Blobs come either from real errors through ToBytes or byte by byte from the builder, go
 * through FromBytes, and are checked on the rebuilt records or by encoding them again and
 * comparing bytes. The layout is a version byte, then for each record a code, a tag, a zero-ended
 * message, typed parameters and a zero end byte. The tests share one piece of state: interned file
 * and function names stay in a process-wide, capped set after the test that added them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/error.h"

namespace Common {
namespace {

// The line number is a fixed 12 rather than the real position, so the expected bytes below do not
// change when this file is edited.
constexpr LineTag kTag = MakeLineTag("core/common/error_blob_test", "Fn", 12);

// Hand-made blob bytes.
struct Bytes {
  // Holds zero bytes as ordinary content, so its size, not a terminator, marks the end of the
  // blob.
  std::string data;
  Bytes& U8(uint8_t v) {
    data += static_cast<char>(v);
    return *this;
  }
  // Copies the value in the machine's own byte order, as the blob writer does with its integers;
  // U64 works the same way.
  Bytes& U32(uint32_t v) {
    data.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Bytes& U64(uint64_t v) {
    data.append(reinterpret_cast<const char*>(&v), 8);
    return *this;
  }
  // Adds the terminator itself, matching how the writer stores messages, parameter names and 8-bit
  // values.
  Bytes& Text(std::string_view t) {
    data.append(t);
    data += '\0';
    return *this;
  }
  // Adds no terminator, so that a cut or damaged tail can be appended exactly as given.
  Bytes& Raw(std::string_view t) {
    data.append(t);
    return *this;
  }
};

// ToBlob returns an array made with new[], hence the array form of unique_ptr. The string is built
// with the explicit size because blobs contain zero bytes.
std::string ToBytes(const Error& error) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Error::ToBlob(error, size));
  return std::string(reinterpret_cast<const char*>(blob.get()), size);
}

// The argument may be a temporary: decoded records keep their texts in their own block or in the
// interned set, never in the input.
Error FromBytes(const std::string& bytes) {
  return Error::FromBlob(reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()));
}

// Counts the records along the cause links; 0 means success.
size_t ChainLength(const Error& e) {
  size_t n = 0;
  for (const ErrorRecord* r = e.GetRecord(); r; r = r->cause) ++n;
  return n;
}

TEST(ErrorBlobTest, SuccessIsTheVersionByteAlone) {
  EXPECT_EQ(ToBytes(NoError), std::string(1, '\x01'));
  // One byte is below the 13 that the reader needs for the version byte plus a code and a tag, so
  // it gives success without looking for a record.
  EXPECT_EQ(FromBytes(std::string(1, '\x01')).GetRecord(), nullptr);
  EXPECT_EQ(Error::FromBlob(nullptr, 0).GetRecord(), nullptr);
}

TEST(ErrorBlobTest, CodeOnlyRecordBytesAndRoundTrip) {
  const Error error(0x40002, kTag);
  // The kind's own parameters come first, then the line tag as $file, $func and $line. The 32-bit
  // line number is widened to 64 bits because a number value takes 8 bytes.
  const std::string expected = Bytes()
                                   .U8(1)
                                   .U32(0x40002)
                                   .U64(kTag.tag)
                                   .Text("")
                                   .Text("$module")
                                   .U8('A')
                                   .Text("tarnwick_lxa64_43267")
                                   .Text("$file")
                                   .U8('A')
                                   .Text("core/common/error_blob_test")
                                   .Text("$func")
                                   .U8('A')
                                   .Text("Fn")
                                   .Text("$line")
                                   .U8('N')
                                   .U64(12)
                                   .U8(0)
                                   .data;
  ASSERT_EQ(ToBytes(error), expected);

  const Error back = FromBytes(expected);
  const ErrorRecord* r = back.GetRecord();
  ASSERT_NE(r, nullptr);
  // The reader builds the first record with count 0 and the handle's adoption raises it to 1.
  EXPECT_EQ(r->refcount, 1u);
  EXPECT_EQ(r->cause, nullptr);
  EXPECT_EQ(r->code, 0x40002u);
  EXPECT_EQ(r->tag, kTag.tag);
  EXPECT_STREQ(r->file, "core/common/error_blob_test");
  EXPECT_STREQ(r->function, "Fn");
  EXPECT_EQ(r->line, 12u);
  EXPECT_EQ(r->Message(), u"");
  EXPECT_STREQ(r->kind->GetParamNames(r), "$module");
  EXPECT_STREQ(r->kind->GetStringParam(r, "$module"), "tarnwick_lxa64_43267");
  EXPECT_EQ(r->kind->GetStringParam(r, "$file"), nullptr);  // reserved names are no parameters
  // Holds only because the decoded record leaves the reserved names out of its parameter names;
  // otherwise the writer would emit them twice.
  EXPECT_EQ(ToBytes(back), expected);
}

TEST(ErrorBlobTest, NoLineTagWritesNoReservedParameters) {
  const Error error(7, u"plain", LineTag{});
  const std::string bytes = ToBytes(error);
  EXPECT_EQ(bytes.find("$file"), std::string::npos);
  EXPECT_EQ(bytes.find("$func"), std::string::npos);
  EXPECT_EQ(bytes.find("$line"), std::string::npos);
  const Error back = FromBytes(bytes);
  ASSERT_NE(back.GetRecord(), nullptr);
  EXPECT_EQ(back.GetRecord()->file, nullptr);
  EXPECT_EQ(back.GetRecord()->function, nullptr);
  EXPECT_EQ(back.GetRecord()->line, 0u);
  EXPECT_EQ(back.GetRecord()->Message(), u"plain");
}

TEST(ErrorBlobTest, PosixCauseTravelsAsNumber) {
  Error error(0x40005, u"The file cannot be opened.", kTag);
  AddPosixError(error, ENOENT);
  const std::string bytes = ToBytes(error);
  const Error back = FromBytes(bytes);
  ASSERT_EQ(ChainLength(back), 2u);
  const ErrorRecord* posix = back.GetRecord()->cause;
  // A cause is built with count 1 straight away, since its predecessor's link is its one owner.
  EXPECT_EQ(posix->refcount, 1u);
  EXPECT_EQ(posix->code, 0xFFF1u);
  EXPECT_EQ(posix->kind->GetNumberParam(posix, "code"), uint64_t{ENOENT});
  EXPECT_EQ(posix->kind->GetStringParam(posix, "code"), nullptr);
  EXPECT_EQ(posix->kind->GetWideParam(posix, "code"), nullptr);
  EXPECT_STREQ(posix->kind->GetParamNames(posix), "code,$module");
  EXPECT_EQ(posix->Message(), u"No such file or directory");
  // The cause carries its own line tag, not the 12 of the error it is attached to.
  EXPECT_EQ(posix->line, 346u);
  EXPECT_EQ(ToBytes(back), bytes);
}

TEST(ErrorBlobTest, TypedParametersAnswerOnlyTheirOwnType) {
  // The parameter "w" exercises the alignment padding. With 64-bit pointers the header takes 72
  // bytes, the five table entries end at 92, the message at 112, the names at 124, "n" at 133 and
  // "a" at 140. As 140 is even, one zero byte is inserted: the type byte lands at 141 and the
  // UTF-16 text at 142, where it can be read in place.
  const std::string bytes = Bytes()
                                .U8(1)
                                .U32(0xF90002)
                                .U64(5)
                                .Text("two\nlines")
                                .Text("n")
                                .U8('N')
                                .U64(0x1234)
                                .Text("a")
                                .U8('A')
                                .Text("eight")
                                .Text("w")
                                .U8('W')
                                .Text("\xD0\xB6\xF0\x9F\x98\x80")
                                .Text("$line")
                                .U8('A')  // a reserved name of another type is ordinary
                                .Text("x")
                                .U8(0)
                                .data;
  const Error e = FromBytes(bytes);
  const ErrorRecord* r = e.GetRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->kind->GetParamNames(r), "n,a,w,$line");
  EXPECT_EQ(r->kind->GetNumberParam(r, "n"), 0x1234u);
  EXPECT_EQ(r->kind->GetStringParam(r, "n"), nullptr);
  EXPECT_STREQ(r->kind->GetStringParam(r, "a"), "eight");
  EXPECT_EQ(r->kind->GetNumberParam(r, "a"), 0u);
  EXPECT_EQ(r->kind->GetWideParam(r, "a"), nullptr);
  ASSERT_NE(r->kind->GetWideParam(r, "w"), nullptr);
  EXPECT_EQ(std::u16string(r->kind->GetWideParam(r, "w")), u"\u0436\U0001F600");
  EXPECT_STREQ(r->kind->GetStringParam(r, "$line"), "x");
  EXPECT_EQ(r->line, 0u);
  EXPECT_EQ(r->kind->GetNumberParam(r, "N"), 0u);  // names are case-sensitive
  EXPECT_EQ(r->kind->GetStringParam(r, "missing"), nullptr);
  EXPECT_EQ(r->Message(), u"two\nlines");
  // The padding exists only inside the record's block, so it does not show up when the record is
  // written again.
  EXPECT_EQ(ToBytes(e), bytes);
}

TEST(ErrorBlobTest, LoneSurrogateMessageSurvives) {
  const char16_t lone[] = {u'a', 0xD83D, u'b', 0};
  const Error e(3, lone, kTag);
  const std::string bytes = ToBytes(e);
  // 0xD83D without its partner is encoded as the three bytes ED A0 BD, which strict UTF-8 would
  // forbid. The literal is split because "b" is a hex digit and would otherwise be taken into the
  // \xBD escape.
  EXPECT_NE(bytes.find("a\xED\xA0\xBD"
                       "b"),
            std::string::npos);
  EXPECT_EQ(FromBytes(bytes).GetRecord()->Message(), std::u16string(lone));
}

TEST(ErrorBlobTest, SameFileIsInternedOnce) {
  const LineTag tag{99, "core/common/some_source", "F", 3};
  const Error a = FromBytes(ToBytes(Error(1, tag)));
  const Error b = FromBytes(ToBytes(Error(2, u"x", tag)));
  // These checks compare addresses, not text: decoding yields the interned copy instead of the
  // caller's literal, and equal names from different blobs share that copy.
  EXPECT_NE(a.GetRecord()->file, tag.file);
  EXPECT_EQ(a.GetRecord()->file, b.GetRecord()->file);
  EXPECT_EQ(a.GetRecord()->function, b.GetRecord()->function);
  EXPECT_EQ(InternErrorString("core/common/some_source"), a.GetRecord()->file);
  EXPECT_EQ(InternErrorString(nullptr), nullptr);
}

TEST(ErrorBlobTest, OverlongFileStaysInsideTheRecordAndItsCopies) {
  // One byte over the limit, so interning refuses it and the reader must store the name at the end
  // of the record's block.
  static const std::string longName(kMaxInternedLength + 1, 'f');
  EXPECT_EQ(InternErrorString(longName.c_str()), nullptr);
  const LineTag tag{1, longName.c_str(), "G", 4};
  Error decoded = FromBytes(ToBytes(Error(5, tag)));
  const ErrorRecord* original = decoded.GetRecord();
  EXPECT_STREQ(original->file, longName.c_str());
  EXPECT_GE(original->file, reinterpret_cast<const char*>(original));

  Error copy = decoded;
  // The clone's file pointer has to be moved to its own bytes. A plain byte copy would still point
  // into the original block, which the next statement frees; `original` is dangling from then on
  // as well. The function "G" is interned, so its pointer stays as it is.
  copy.SetCause(Error(6, kTag));  // shared first record: `copy` moves to a clone
  decoded = Error();              // the original block is freed
  EXPECT_STREQ(copy.GetRecord()->file, longName.c_str());
  EXPECT_STREQ(copy.GetRecord()->function, "G");
  EXPECT_EQ(copy.GetRecord()->kind->GetStringParam(copy.GetRecord(), "$module"),
            std::string("tarnwick_lxa64_43267"));
}

// A first record that reads well, followed by a damaged second one.
std::string GoodThenBad(std::string_view bad) {
  // The good part is 17 bytes: version 1, code 4, tag 8, "ok" with its zero 3, end byte 1. The bad
  // record starts right behind it.
  return Bytes().U8(1).U32(1).U64(2).Text("ok").U8(0).Raw(bad).data;
}

TEST(ErrorBlobTest, DamagedRecordKeepsTheRecordsBeforeIt) {
  // Zero bytes are added below as single characters because a zero inside a literal would end the
  // text when it is appended. "wide not UTF-8" is the one case that passes the parameter scan and
  // fails later, while the values are being converted; the others are rejected by the end of that
  // scan.
  const std::string rest = Bytes().U32(9).U64(9).data;  // code and tag of the bad record
  const struct {
    const char* what;
    std::string bad;
  } cases[] = {
      {"message cut", rest + "abc"},
      {"message not UTF-8", rest + std::string("\xC0\x20", 2) + '\0' + '\0'},
      {"name without zero", rest + '\0' + "name"},
      {"type byte missing", rest + '\0' + "name" + '\0'},
      {"unknown type", rest + '\0' + "name" + '\0' + "X" + "v" + '\0' + '\0'},
      {"number cut", rest + '\0' + "n" + '\0' + "N" + "1234567"},
      {"text without zero", rest + '\0' + "a" + '\0' + "Atext"},
      {"wide not UTF-8", rest + '\0' + "w" + '\0' + "W\xFF" + '\0' + '\0'},
      {"comma in a name", rest + '\0' + "a,b" + '\0' + "N" + std::string(8, '\0') + '\0'},
      {"end byte missing", rest + '\0' + "a" + '\0' + "Av" + '\0'},
  };
  for (const auto& c : cases) {
    const Error e = FromBytes(GoodThenBad(c.bad));
    EXPECT_EQ(ChainLength(e), 1u) << c.what;
    EXPECT_EQ(e.GetRecord()->Message(), u"ok") << c.what;
  }
  // With nothing behind the first record the reader stops normally, with the same result as for a
  // damaged one.
  EXPECT_EQ(ChainLength(FromBytes(GoodThenBad(""))), 1u);
  // Too short, wrong version, code 0 first: success.
  EXPECT_EQ(FromBytes(Bytes().U8(1).U32(1).U64(2).data).GetRecord(), nullptr);
  EXPECT_EQ(FromBytes(Bytes().U8(2).U32(1).U64(2).Text("").U8(0).data).GetRecord(), nullptr);
  EXPECT_EQ(FromBytes(Bytes().U8(1).U32(0).U64(2).Text("").U8(0).data).GetRecord(), nullptr);
}

Error ThreeRecordChain() {
  Error inner = MakeTraceLevelError(0xFA000E, u"POR: inner\nsecond line", kTag, 1);
  // Must come before outer takes the chain. Once the inner record is shared it is no longer
  // written, so attaching a cause would move `inner` to a copy and leave `outer` with two records.
  AddPosixError(inner, EACCES);
  Error outer(0x40005, "outer 8-bit", kTag);
  outer.SetCause(inner);
  return outer;
}

// Every cut of a blob reads as a prefix of its records; rewriting it gives those records' bytes.
TEST(ErrorBlobTest, EveryCutGivesACompletePrefix) {
  const std::string bytes = ToBytes(ThreeRecordChain());
  ASSERT_EQ(ChainLength(FromBytes(bytes)), 3u);
  size_t previous = 0;
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    const Error e = FromBytes(bytes.substr(0, cut));
    const std::string again = ToBytes(e);
    // Empty input decodes to success, which is still written as one version byte; hence the
    // exception for cut 0.
    ASSERT_LE(again.size(), cut == 0 ? 1 : cut) << cut;
    // Works because the blob stores neither a record count nor a total length, so the first
    // records of a chain encode to the same bytes with or without the rest.
    ASSERT_EQ(bytes.compare(0, again.size(), again), 0) << cut;
    // A longer cut can only complete further records, so the length never drops, and the last cut
    // is the whole blob.
    ASSERT_GE(ChainLength(e), previous) << cut;
    previous = ChainLength(e);
  }
  EXPECT_EQ(previous, 3u);
}

// Flipped bytes never crash the reader, and what it reads is stable under rewriting.
TEST(ErrorBlobTest, FlippedBytesReadSafely) {
  const std::string bytes = ToBytes(ThreeRecordChain());
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (uint8_t mask : {0x01, 0x20, 0x80, 0xFF}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      const std::string once = ToBytes(FromBytes(damaged));
      // The second encoding is compared with the first, not with the damaged input, because
      // decoding may drop records or change meaning. Flipping the first byte with 0x01 gives
      // version 0 and thus success, while 0x20 turns "$file" into "$File", an ordinary parameter.
      // The cast to int prints the mask as a number.
      ASSERT_EQ(ToBytes(FromBytes(once)), once) << at << " " << int{mask};
    }
  }
}

TEST(ErrorBlobTest, ChainIsCappedAtItsMostRecords) {
  // Records of code 1, no message, no parameter: 14 bytes each.
  auto chain = [](uint32_t records) {
    Bytes b;
    b.U8(1);
    // Codes count up from 1 because code 0 would end the chain at once.
    for (uint32_t i = 0; i < records; ++i) b.U32(i + 1).U64(0).Text("").U8(0);
    return b.data;
  };
  EXPECT_EQ(ChainLength(FromBytes(chain(kMaxBlobChainRecords))), kMaxBlobChainRecords);
  const Error capped = FromBytes(chain(20 * kMaxBlobChainRecords));
  EXPECT_EQ(ChainLength(capped), kMaxBlobChainRecords);
  // Code 1 belongs to the first record written, so the cap keeps the front of the chain and drops
  // its tail.
  EXPECT_EQ(capped.GetCode(), 1u);
}

}  // namespace
}  // namespace Common
