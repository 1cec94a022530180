// The XML packet reader: the worked example, the child cursor, versions, conversions and every
// reader error with its code and line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/common/assert.h"
#include "enterprise/serialize/test_support.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Serialization {
namespace {

using Testing::ErrorOf;
using Testing::Golden;
using Testing::LineOf;
using Testing::Packet;

// Many callers pass a temporary string that is destroyed at the end of the statement, while the
// reader is used afterwards. These tests therefore need a reader that keeps no pointer into the
// bytes given to it.
std::unique_ptr<Deserializer> Over(const std::string& bytes, uint64_t version = 0) {
  return XMLPacketDeserializer::Create(bytes.data(), bytes.size(), version);
}

// The code and line of the error that `call` throws.
struct Failure {
  unsigned code;
  uint32_t line;
  // Code and recorded line must both match, so a test fails if the right code comes from a
  // different check.
  bool operator==(const Failure&) const = default;
};
// GoogleTest prints a mismatch through this operator. The base is set back to decimal before the
// line, and the stream is left that way.
std::ostream& operator<<(std::ostream& out, const Failure& f) {
  return out << std::hex << "0x" << f.code << std::dec << " line " << f.line;
}
Failure FailureOf(const std::function<void()>& call) {
  const Common::Error error = ErrorOf(call);
  return {error.GetCode(), LineOf(error)};
}

constexpr unsigned kInconsistent = ErrorCodes::MetadataInconsistent;
constexpr unsigned kNoMeta = ErrorCodes::MetaInfoMissing;
constexpr unsigned kNoData = ErrorCodes::NoData;

// Assertion reports must never be the reader's way of rejecting a packet: with the handler set
// to abort, every bad packet below must still come back as an error.
class XmlPacketDeserializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask is global to the process, so it is saved before being overwritten and TearDown
    // gives later tests the old value.
    saved_ = Common::SafeAssertMask;
    setenv("KORVATH_SAFE_ASSERT", "abort", 1);
    Common::SafeAssertMask = Common::SafeAssertAbort;
  }
  void TearDown() override {
    Common::SafeAssertMask = saved_;
    unsetenv("KORVATH_SAFE_ASSERT");
  }

 private:
  uint64_t saved_ = 0;
};

TEST_F(XmlPacketDeserializerTest, ReadsTheWorkedExample) {
  auto in = Over(Golden("sample_element.xml"));
  // True makes the tag sequential, so each lookup takes the next child in document order. The
  // chained reads below must therefore keep the order of the elements in the golden file.
  in->EnterChild(Tag("Sample", true));
  std::u16string text;
  uint32_t count = 0;
  bool flag = false;
  double ratio = 0;
  ByteVector data;
  std::u16string lines;
  in->Read(Tag("text", true), text)
      .Read(Tag("count", true), count)
      .Read(Tag("flag", true), flag)
      .Read(Tag("ratio", true), ratio)
      .Read(Tag("data", true), data)
      .Read(Tag("lines", true), lines);
  // All the children have been read, so no next child is left to name.
  EXPECT_EQ(in->CurrentTag().name, "");
  in->LeaveChild(Tag("Sample", true));
  // The leading blank and the doubled blank belong to the value and must not be trimmed or merged.
  EXPECT_EQ(text, u" two  words<&");
  EXPECT_EQ(count, 7u);
  EXPECT_TRUE(flag);
  // 0.25 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(data, (ByteVector{1, 2, 3}));
  EXPECT_EQ(lines, u"a\nb");  // the CR of the CDATA line break is dropped
}

TEST_F(XmlPacketDeserializerTest, SequentialLookupsFollowDocumentOrder) {
  const std::string packet = Packet("<a>1</a><b>2</b>");
  int32_t v = -1;
  auto in = Over(packet);
  EXPECT_EQ(in->CurrentTag().name, "a");
  // The next child is "a", so a sequential lookup of "b" fails although "b" exists further on. The
  // value keeps its -1.
  EXPECT_EQ(FailureOf([&] { in->Read(Tag("b", true), v); }), (Failure{kInconsistent, 742}));
  EXPECT_EQ(v, -1);
  EXPECT_EQ(in->CurrentTag().name, "b");  // the cursor moved past "a" all the same
  in->Read(Tag("b", true), v);
  EXPECT_EQ(v, 2);
  // Two lookups have used up both children. Having no child left is recorded as 724, while
  // children that do not match give 742.
  EXPECT_EQ(FailureOf([&] { in->Read(Tag("a", true), v); }), (Failure{kInconsistent, 724}));
}

TEST_F(XmlPacketDeserializerTest, OtherLookupsSearchFromTheFirstChild) {
  const std::string packet = Packet("<a>1</a><b>2</b>");
  int32_t a = 0;
  int32_t b = 0;
  auto in = Over(packet);
  in->Read(Tag("b"), b);
  // A lookup moves the cursor on by one child, whichever child it found. After the first one it
  // stands on the second child, which is "b" again although "b" was just read; after the second it
  // is past the end.
  EXPECT_EQ(in->CurrentTag().name, "b");
  in->Read(Tag("a"), a);
  EXPECT_EQ(in->CurrentTag().name, "");
  EXPECT_EQ((std::pair{a, b}), (std::pair{1, 2}));
  // "a" is still in the packet, but the two earlier lookups have moved the cursor past the last
  // child, so this one fails as having none left.
  EXPECT_EQ(FailureOf([&] { in->Read(Tag("a"), a); }), (Failure{kInconsistent, 724}));

  auto missing = Over(packet);
  // Here the cursor still has children ahead, so the search runs, finds no "c" and reports 742.
  EXPECT_EQ(FailureOf([&] { missing->Read(Tag("c"), a); }), (Failure{kInconsistent, 742}));
}

TEST_F(XmlPacketDeserializerTest, VersionsAreInheritedUntilAnElementNamesItsOwn) {
  const std::string packet = Packet(
      "<r version=\"7\"><c><d version=\"0\"></d><e version=\"x\"></e></c><f version=\" 9z\"></f>"
      "</r>");
  auto in = Over(packet, 4);
  // The root names no version, so the one given to Create applies.
  EXPECT_EQ(in->GetSubjectVersion(), 4u);
  in->EnterChild("r");
  EXPECT_EQ(in->GetSubjectVersion(), 7u);
  in->EnterChild("c");
  EXPECT_EQ(in->GetSubjectVersion(), 7u);
  // Neither "0" nor "x" gives a usable version, so both elements keep the 7 that "c" inherits from
  // "r".
  for (const char* name : {"d", "e"}) {
    in->EnterChild(name);
    EXPECT_EQ(in->GetSubjectVersion(), 7u) << name;
    in->LeaveChild(name);
  }
  in->LeaveChild("c");
  in->EnterChild("f");
  // The blank before 9 is skipped and the z ends the number, so " 9z" counts as 9.
  EXPECT_EQ(in->GetSubjectVersion(), 9u);
  in->LeaveChild("f");
  in->LeaveChild("r");
  // Leaving "r" brings back the version of the element around it: 7 held only inside.
  EXPECT_EQ(in->GetSubjectVersion(), 4u);
}

TEST_F(XmlPacketDeserializerTest, NumberConversionsAreThoseOfTheCLibrary) {
  auto in = Over(Packet(
      "<u8>300</u8><u32>-1</u32><t>2</t><f>yes</f><s> \t+12abc</s><big>99999999999999999999</big>"
      "<neg>-99999999999999999999</neg><i16>40000</i16><u16>-2</u16><e></e>"
      "<d>  -1.5e3x</d><dn>abc</dn><dh>0x1p4</dh><g>01234567-89ab-cdef-0123-456789abcdef</g>"
      "<bad>0123</bad>"));
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  bool t = false;
  bool f = true;
  int32_t s = 0;
  uint64_t big = 0;
  int64_t neg = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  // Several targets start with a value the conversion should not produce, or should leave alone: 5
  // here must become 0, while 42 in dn and 1 in bad must survive.
  uint64_t empty = 5;
  double d = 0;
  double dn = 42;
  double dh = 0;
  Guid g{};
  Guid bad = {1, 2, 3, {4}};
  in->Read("u8", u8).Read("u32", u32).Read("t", t).Read("f", f).Read("s", s).Read("big", big);
  in->Read("neg", neg).Read("i16", i16).Read("u16", u16).Read("e", empty);
  in->Read("d", d).Read("dn", dn).Read("dh", dh).Read("g", g).Read("bad", bad);
  // The value is cut to its low 8 bits: 300 - 256 = 44.
  EXPECT_EQ(u8, 44);
  // The minus sign is accepted and the value wraps, so -1 becomes 2^32 - 1.
  EXPECT_EQ(u32, std::numeric_limits<uint32_t>::max());
  // Any number other than zero reads as true, as 2 does; "yes" has no digits, counts as 0 and
  // gives false.
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(s, 12);
  // Twenty nines exceed the 64-bit range, so the result stops at the largest value instead of
  // wrapping; the negative one stops at the smallest.
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(neg, std::numeric_limits<int64_t>::min());
  // The 16-bit types wrap: 40000 - 65536 = -25536 when signed, and 65536 - 2 = 65534 when
  // unsigned.
  EXPECT_EQ(i16, static_cast<int16_t>(40000));
  EXPECT_EQ(u16, 65534);
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(d, -1500.0);
  EXPECT_EQ(dn, 42.0);  // nothing to scan leaves the value
  // Hexadecimal floating-point text is accepted: 0x1p4 is 1 times 2 to the 4th.
  EXPECT_EQ(dh, 16.0);
  EXPECT_EQ(Common::GuidToString(g), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(bad.data1, 1u);  // an incomplete GUID leaves the value
}

TEST_F(XmlPacketDeserializerTest, DoublesIgnoreTheLocale) {
  Testing::CommaLocale comma;
  // Without a comma locale the checks below would pass and prove nothing, so the test fails rather
  // than going on.
  ASSERT_TRUE(comma.Active());
  auto in = Over(Packet("<d>0.25</d><e>0,5</e>"));
  double d = 0;
  double e = 0;
  in->Read("d", d).Read("e", e);
  EXPECT_EQ(d, 0.25);
  EXPECT_EQ(e, 0.0);  // a comma ends the number, as in the C locale
}

TEST_F(XmlPacketDeserializerTest, Base64ContentAndItsFailures) {
  auto in = Over(Packet("<a> AQ\n I\tD </a><b></b><c>AQI</c><d>A*==</d><e>AQID</e><f></f>"
                        "<g>\xC3\xA9</g>"));
  ByteVector a;
  ByteVector b = {9};
  ByteVector c = {9};
  in->Read("a", a).Read("b", b);
  // Blanks, tabs and line breaks between the characters are skipped, so the content counts as
  // AQID.
  EXPECT_EQ(a, (ByteVector{1, 2, 3}));
  // An empty element is a valid empty value and clears the 9 that was there.
  EXPECT_TRUE(b.empty());
  // Three characters do not fill a group of four, and the * in "d" is outside the base64 alphabet.
  // The recorded lines differ because "c" goes through the ByteVector overload and "d" through the
  // SharedBlob one.
  EXPECT_EQ(FailureOf([&] { in->Read("c", c); }), (Failure{kNoData, 642}));
  // A failed conversion must leave the caller's bytes as they were.
  EXPECT_EQ(c, ByteVector{9});
  SharedBlob d;
  EXPECT_EQ(FailureOf([&] { in->Read("d", d); }), (Failure{kNoData, 666}));
  SharedBlob e;
  SharedBlob f;
  // A stale size must not outlive the read: an empty element gives size 0 and a null block.
  f.size = 3;
  in->Read("e", e).Read("f", f);
  ASSERT_EQ(e.size, 3u);
  EXPECT_EQ(e.data[2], 3);
  EXPECT_EQ(f.size, 0u);
  EXPECT_FALSE(f.data);
  Common::Error error;
  EXPECT_EQ(FailureOf([&] { in->Read("g", error); }), (Failure{kNoData, 534}));
}

TEST_F(XmlPacketDeserializerTest, ErrorValuesMustBeValidBlobs) {
  auto out = XMLPacketSerializer::Create(2, 0);
  const Common::Error failure(0xfa000b, u"POR: Null units are forbidden.",
                              Common::MakeLineTag("a/b", "F", 12));
  out->Write("ok", Common::Error()).Write("failure", failure);
  ByteVector packet;
  out->Finish(packet);
  auto in = XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  // Starts as a failure, so the check for a null record proves that reading a success clears the
  // old error.
  Common::Error ok = failure;
  Common::Error back;
  in->Read("ok", ok).Read("failure", back);
  EXPECT_EQ(ok.GetRecord(), nullptr);
  ASSERT_NE(back.GetRecord(), nullptr);
  EXPECT_EQ(back.GetCode(), 0xfa000bu);
  EXPECT_EQ(back.GetRecord()->Message(), u"POR: Null units are forbidden.");
  EXPECT_EQ(back.GetRecord()->line, 12u);

  // A result that is present but holds no valid blob is a failure, never success.
  for (const char* blob : {"", "AQE=", "AgAAAAAAAAAAAAAAAAAAAA==", "AQAAAAAAAAAAAAAAAAAAAAAA",
                           "Ag=="}) {
    auto bad = Over(Packet(std::string("<result>") + blob + "</result>"));
    Common::Error result;
    // Even the empty element must fail here, although it is a valid value for a byte vector.
    EXPECT_EQ(FailureOf([&] { bad->Read("result", result); }), (Failure{kNoData, 534})) << blob;
  }
}

TEST_F(XmlPacketDeserializerTest, LeavingChecksNameAndMetainfo) {
  const std::string packet = Packet("<a><b></b></a>");
  auto in = Over(packet);
  in->EnterChild("a");
  // The current element is "a", so leaving "b" is refused and the reader stays inside "a", as the
  // successful LeaveChild("a") below shows.
  EXPECT_EQ(FailureOf([&] { in->LeaveChild("b"); }), (Failure{kInconsistent, 783}));
  Tag withMeta("a");
  // An empty list is not the same as no list, so this tag differs from the open element although
  // the names agree.
  withMeta.metainfo = std::make_shared<const std::vector<MetaInfoTrait>>();
  EXPECT_EQ(FailureOf([&] { in->LeaveChild(withMeta); }), (Failure{kInconsistent, 783}));
  in->LeaveChild("a");
  // Leaving the root leaves no current element.
  EXPECT_EQ(FailureOf([&] { in->LeaveChild("XML_SERIALIZER"); }), (Failure{kInconsistent, 795}));
  // The call before this one threw, yet it did leave the root. With no current element the name is
  // no longer compared, and the error is a different one.
  EXPECT_EQ(FailureOf([&] { in->LeaveChild("XML_SERIALIZER"); }), (Failure{kNoMeta, 778}));
  int32_t v = 0;
  EXPECT_EQ(FailureOf([&] { in->Read("a", v); }), (Failure{kNoData, 587}));
}

TEST_F(XmlPacketDeserializerTest, UnreadablePacketsFailOnTheirFirstOperation) {
  for (const std::string& bytes :
       {std::string("not xml"), std::string(), Packet("<a>"), std::string("<a></b>"),
        std::string("\xEF\xBB\xBF<a>\x01</a>"), std::string("BXML\x02")}) {
    // Creating the reader over bad bytes must not throw; the failure shows only in the operations
    // that follow, and CurrentTag still answers with an empty name.
    auto in = Over(bytes);
    EXPECT_EQ(in->CurrentTag().name, "");
    EXPECT_EQ(FailureOf([&] { in->EnterChild("a"); }), (Failure{kNoMeta, 717})) << bytes;
    EXPECT_EQ(FailureOf([&] { in->LeaveChild("a"); }), (Failure{kNoMeta, 778}));
    // With no current element, asking for the version is an error as well; it does not fall back
    // to the number given to Create.
    EXPECT_EQ(FailureOf([&] { in->GetSubjectVersion(); }), (Failure{kInconsistent, 845}));
    in->EnterChild("").LeaveChild("");  // empty names change nothing, even here
    struct Case {
      std::function<void()> read;
      uint32_t line;
    };
    // These stay without a value because each read must throw, and the test does not look at them
    // afterwards.
    bool b;
    uint8_t u8;
    Guid g;
    Common::Error e;
    std::u16string s16;
    uint32_t u32;
    double d;
    uint64_t u64;
    int32_t i32;
    int64_t i64;
    std::string s8;
    int16_t i16;
    uint16_t u16;
    ByteVector bytesOut;
    SharedBlob blob;
    // The reads follow the order in which Deserializer declares its overloads. Each overload
    // records a line of its own, so the number also proves which overload the argument type
    // selected.
    const Case cases[] = {
        {[&] { in->Read("a", b); }, 499},        {[&] { in->Read("a", u8); }, 509},
        {[&] { in->Read("a", g); }, 519},        {[&] { in->Read("a", e); }, 529},
        {[&] { in->Read("a", s16); }, 547},      {[&] { in->Read("a", u32); }, 557},
        {[&] { in->Read("a", d); }, 567},        {[&] { in->Read("a", u64); }, 577},
        {[&] { in->Read("a", i32); }, 587},      {[&] { in->Read("a", i64); }, 597},
        {[&] { in->Read("a", s8); }, 607},       {[&] { in->Read("a", i16); }, 617},
        {[&] { in->Read("a", u16); }, 627},      {[&] { in->Read("a", bytesOut); }, 637},
        {[&] { in->Read("a", blob); }, 661},
    };
    // The lambdas hold references to the reader and the variables of this round, so they have to
    // run before the loop body ends.
    for (const Case& c : cases) EXPECT_EQ(FailureOf(c.read), (Failure{kNoData, c.line}));
  }
}

TEST_F(XmlPacketDeserializerTest, ErrorsCarryTheirSourceAndCatalogueText) {
  auto in = Over(Packet(""));
  int32_t v = 0;
  const Common::Error missing = ErrorOf([&] { in->Read("a", v); });
  // The checks below go through the record pointer, so the test has to stop here if it is null.
  ASSERT_NE(missing.GetRecord(), nullptr);
  EXPECT_STREQ(missing.GetRecord()->file, "enterprise/serialize/xml_serializer");
  EXPECT_STREQ(missing.GetRecord()->function, "Child");
  // Only the first 30 characters, exactly this sentence, are compared, so text that follows it in
  // the message does not matter.
  EXPECT_EQ(missing.GetRecord()->Message().substr(0, 30), u"Cannot deserialize the object.");
  EXPECT_EQ(in->CurrentTag().name, "");

  // "x" is not XML, so there is no current element: entering a child then reports missing meta
  // info, while reading a value reports missing data.
  auto none = Over("x");
  const Common::Error noMeta = ErrorOf([&] { none->EnterChild("a"); });
  EXPECT_EQ(noMeta.GetRecord()->Message(), u"Cannot find the object's meta info.");
  const Common::Error noData = ErrorOf([&] { none->Read("a", v); });
  EXPECT_EQ(noData.GetRecord()->Message(), u"SERIALIZER_ERROR_NO_DATA");
  EXPECT_STREQ(noData.GetRecord()->function, "Read");
}

TEST_F(XmlPacketDeserializerTest, AcceptsWhatPeersMayWriteBeyondTheWriter) {
  // No byte order mark, another root name, extra attributes, an element with children read
  // from its first text, children nobody asks for.
  auto in = Over("<root a='1'><x other=\"2\">5<y></y>6</x><skipped/><z>7</z></root>");
  int32_t x = 0;
  int32_t z = 0;
  // Tags made from plain names are not sequential, so "z" can be read before "x" and <skipped/>
  // needs no read. The value of "x" is 5 and not 56, because the text after <y> is ignored.
  in->Read("z", z).Read("x", x);
  EXPECT_EQ((std::pair{x, z}), (std::pair{5, 7}));
}

TEST_F(XmlPacketDeserializerTest, EightBitStringsComeBackByteForByte) {
  std::string all;
  // The counter is an int because 256 does not fit in a byte. The string starts with a zero byte,
  // so it has to travel by length and not as a C string.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  auto out = XMLPacketSerializer::Create(2, 0);
  // Text literals are wrapped in std::string because the overload for const char* is deleted. The
  // line break and the lone blank must come back unchanged.
  out->Write("s", all).Write("t", std::string("a\nb")).Write("u", std::string(" "));
  ByteVector packet;
  out->Finish(packet);
  auto in = XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  std::string s;
  std::string t;
  std::string u;
  in->Read("s", s).Read("t", t).Read("u", u);
  EXPECT_EQ(s, all);
  EXPECT_EQ(t, "a\nb");
  EXPECT_EQ(u, " ");
  // Units above U+00FF keep their low 8 bits.
  auto wide = Over(Packet("<w>\xC4\x81</w>"));
  std::string w;
  wide->Read("w", w);
  // The two UTF-8 bytes C4 81 encode U+0101, whose low 8 bits are 01.
  EXPECT_EQ(w, "\x01");
}

TEST_F(XmlPacketDeserializerTest, OffersNoExtensionAndItsGuardDropsClosingErrors) {
  auto in = Over(Packet("<a></a>"));
  for (const char* key : {static_cast<const char*>(nullptr), "",
                          "PN3Por13Serialization20PorAwareDeserializerE"}) {
    EXPECT_EQ(in->CastByName(key), nullptr);
  }
  // Leaving by hand makes the root current again, so the guard's own LeaveChild no longer matches
  // and throws in its destructor. The guard catches that error, and ErrorOf reports code 0.
  EXPECT_EQ(ErrorOf([&] {
              ScopedTagReader a(*in, Tag("a", true));
              in->LeaveChild(Tag("a", true));  // the guard's own leaving then fails
            }).GetCode(),
            0u);
  // The failed leaving did not move the cursor back: "a" still counts as read.
  EXPECT_EQ(in->CurrentTag().name, "");
}

}  // namespace
}  // namespace Serialization
