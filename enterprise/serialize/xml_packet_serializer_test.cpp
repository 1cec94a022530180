// The XML packet writer: the golden packets, element and value texts, escaping and the filter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "enterprise/serialize/test_support.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Serialization {
namespace {

using Testing::ErrorOf;
using Testing::Golden;
using Testing::Packet;
using Testing::Text;

// The tests drive a writer, end it with Finish and compare the resulting text, so a change in the
// format shows. One wraps a single value in a fixed element and strips the surroundings again,
// which lets the value tests list just inputs and texts. Larger layouts are held against stored
// golden packets or against Packet, which adds the root around a fragment. A finished writer is
// empty, so each packet needs its own.
std::string Finished(Serializer& out) {
  std::vector<uint8_t> packet;
  out.Finish(packet);
  return Text(packet);
}

// The packet holding one value written under "v".
template <class T>
std::string One(const T& value) {
  auto out = XMLPacketSerializer::Create(2, 0);
  // The overload follows from T, so the exact type given to One decides which Write is tested.
  out->Write("v", value);
  const std::string packet = Finished(*out);
  // 19 bytes of byte order mark and root start tag, plus three for the start of v.
  const std::string head = Packet("<v>").substr(0, 22);
  EXPECT_EQ(packet.compare(0, head.size(), head), 0) << packet;
  // Cuts off the last 21 characters: 4 for the end of v and 17 for the root's end tag.
  return packet.substr(head.size(), packet.size() - head.size() - 21);
}

// The golden packets hold exactly these values in this order, so a change here needs new ones.
void WriteSample(Serializer& out, uint64_t version) {
  Tag sample("Sample");
  sample.version = version;
  out.BeginTag(sample);
  // Comes out as &#32;two &#32;words&lt;&amp; because the leading blank and the second of two in a
  // row must survive folding.
  out.Write("text", std::u16string(u" two  words<&"));
  out.Write("count", uint32_t{7});
  out.Write("flag", true);
  out.Write("ratio", 0.25);
  out.Write("data", ByteVector{1, 2, 3});
  out.Write("lines", std::u16string(u"a\nb"));
  out.EndTag(sample);
}

TEST(XmlPacketSerializerTest, GoldenPackets) {
  auto fresh = XMLPacketSerializer::Create(2, 0);
  EXPECT_EQ(Finished(*fresh), Golden("empty_packet.xml"));

  auto sample = XMLPacketSerializer::Create(2, 0);
  WriteSample(*sample, 0);
  EXPECT_EQ(Finished(*sample), Golden("sample_element.xml"));

  auto versioned = XMLPacketSerializer::Create(2, 0);
  WriteSample(*versioned, 3);
  EXPECT_EQ(Finished(*versioned), Golden("sample_version.xml"));

  auto record = XMLPacketSerializer::Create(2, 0);
  Tag spec("ViewSpec");
  spec.metainfo = std::make_shared<const std::vector<MetaInfoTrait>>(
      std::vector<MetaInfoTrait>{{"Is", "StringValue", "Dml::ViewSpec"}});
  // Traits are written on closing, so the tag with the metainfo must be the one given to EndTag.
  record->BeginTag(spec).EndTag(spec);
  EXPECT_EQ(Finished(*record), Golden("trait_metainfo.xml"));
}

TEST(XmlPacketSerializerTest, SharedBlobFinishHoldsTheSamePacket) {
  auto out = XMLPacketSerializer::Create(2, 0);
  WriteSample(*out, 0);
  const SharedBlob blob = out->Finish();
  ASSERT_TRUE(blob.data);
  // Built with the size, as the blob has no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data.get()), blob.size),
            Golden("sample_element.xml"));
}

TEST(XmlPacketSerializerTest, ElementsNestAndReportTheInnermost) {
  auto out = XMLPacketSerializer::Create(2, 0);
  EXPECT_EQ(out->CurrentTag().name, "");
  out->BeginTag("a").BeginTag("b");
  EXPECT_EQ(out->CurrentTag().name, "b");
  EXPECT_EQ(out->CurrentTag().version, 0u);
  out->BeginTag("").EndTag("");  // empty names are no-ops
  out->EndTag("b");
  EXPECT_EQ(out->CurrentTag().name, "a");
  out->EndTag("a");
  EXPECT_EQ(Finished(*out), Packet("<a><b></b></a>"));
}

TEST(XmlPacketSerializerTest, ClosingAnElementThatIsNotOpenIsAnError) {
  auto out = XMLPacketSerializer::Create(2, 0);
  EXPECT_EQ(ErrorOf([&] { out->EndTag("a"); }).GetCode(), ErrorCodes::ElementNotOpen);
  out->BeginTag("a").BeginTag("b");
  // The element a is open, but b is the innermost, and only that one can be closed.
  EXPECT_EQ(ErrorOf([&] { out->EndTag("a"); }).GetCode(), ErrorCodes::ElementNotOpen);
  // Finishing with open elements would hand out a malformed packet.
  EXPECT_EQ(ErrorOf([&] { Finished(*out); }).GetCode(), ErrorCodes::ElementNotOpen);
  // The failed calls changed nothing, so the packet can still be completed.
  out->EndTag("b").EndTag("a");
  EXPECT_EQ(Finished(*out), Packet("<a><b></b></a>"));
}

TEST(XmlPacketSerializerTest, ScalarTexts) {
  EXPECT_EQ(One(true), "1");
  EXPECT_EQ(One(false), "0");
  EXPECT_EQ(One(uint8_t{200}), "200");
  EXPECT_EQ(One(int16_t{-1}), "-1");
  EXPECT_EQ(One(uint16_t{65535}), "65535");
  EXPECT_EQ(One(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(One(std::numeric_limits<uint32_t>::max()), "4294967295");
  EXPECT_EQ(One(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(One(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The text splits the last eight bytes into two and six and uses upper-case digits.
  const Guid guid = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  EXPECT_EQ(One(guid), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(One(Common::Error()), "AQ==");  // the one-byte blob of success
  EXPECT_EQ(One(ByteVector{}), "");
  EXPECT_EQ(One(SharedBlob{}), "");
  // The bits give 62, 63 and 60, so both special characters of the standard alphabet and one pad
  // appear.
  EXPECT_EQ(One(ByteVector{0xFB, 0xFF}), "+/8=");
}

TEST(XmlPacketSerializerTest, DoublesAreShortestAndIgnoreTheLocale) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.25, "0.25"},
      {1.0, "1"},
      {1e20, "1e+20"},
      {-3.0, "-3"},
      {100000.0, "100000"},  // the "%.16g" text wherever it is exact
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.30000000000000004, "0.30000000000000004"},  // needs 17 digits
      {5e-324, "4.940656458412465e-324"},  // exact in "%.16g", so that text
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.value), c.text) << c.text;
  // A locale with a decimal comma must not change the text.
  Testing::CommaLocale comma;
  // Without the decimal comma in force the second loop would prove nothing.
  ASSERT_TRUE(comma.Active());
  for (const Case& c : cases) EXPECT_EQ(One(c.value), c.text) << c.text;
}

TEST(XmlPacketSerializerTest, Utf16Escaping) {
  struct Case {
    std::u16string value;
    std::string text;
  };
  // A line feed on its own chooses CDATA, where blanks stay as they are. With a carriage return, a
  // CDATA end or a lone surrogate beside it, the line feed becomes a reference too.
  const Case cases[] = {
      {u"a b", "a b"},
      {u"a  b", "a &#32;b"},
      {u" a ", "&#32;a&#32;"},
      {u" ", "&#32;"},
      {u"", ""},
      {u"\tx", "&#9;x"},
      {u"<&>\"'", "&lt;&amp;>\"'"},
      {u"a]]>b", "a]]>b"},
      {u"a\n\tb", "<![CDATA[a\r\n\tb]]>"},
      {u" \n ", "<![CDATA[ \r\n ]]>"},
      {u"a\r\nb", "a&#13;&#10;b"},
      {u"a\n]]>", "a&#10;]]>"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t{0xD800}), "&#55296;"},
      {std::u16string(1, char16_t{0xDC00}) + u"\n", "&#56320;&#10;"},
      {std::u16string(1, char16_t{0xFFFE}), "&#65534;"},
      {std::u16string(1, char16_t{0}), "&#0;"},
      {u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.value), c.text) << c.text;
}

TEST(XmlPacketSerializerTest, EightBitTextIsLatin1) {
  // The byte is taken as U+00E9 and so written in two bytes, not passed through.
  EXPECT_EQ(One(std::string("\xE9")), "\xC3\xA9");
  EXPECT_EQ(One(std::string("a  b ")), "a &#32;b&#32;");
  EXPECT_EQ(One(std::string("x\ny")), "<![CDATA[x\r\ny]]>");
  EXPECT_EQ(One(std::string("x\ny]]>")), "x&#10;y]]>");
  EXPECT_EQ(One(std::string("\x01<")), "&#1;&lt;");
}

TEST(XmlPacketSerializerTest, FilterRule) {
  auto out = XMLPacketSerializer::Create(2, 5);
  Tag none("a");
  Tag same("b");
  same.filterId = 5;
  Tag other("c");
  other.filterId = 6;
  // Filter 5 keeps a, which has no id, and b, whose id matches, and drops c.
  out->Write(none, int32_t{1}).Write(same, int32_t{2}).Write(other, int32_t{3});

  Tag element("e");
  element.filterId = 5;
  element.version = 1;
  // Written as 9 because the id matches the filter; the unfiltered writer below takes version 1.
  element.alternativeVersion = 9;
  out->BeginTag(element).EndTag(element);

  // A left-out element leaves out what it holds, and the writer goes on clean afterwards.
  out->BeginTag(other).Write("inside", int32_t{4}).BeginTag("nested").EndTag("nested");
  // The skip count goes 1, 2, 1 over other and nested, and this call brings it back to 0.
  out->EndTag(other);
  out->Write("after", int32_t{5});
  EXPECT_EQ(Finished(*out),
            Packet("<a>1</a><b>2</b><e version=\"9\"></e><after>5</after>"));

  auto unfiltered = XMLPacketSerializer::Create(2, 0);
  // With filter 0 no tag is left out, though other carries an id.
  unfiltered->BeginTag(element).EndTag(element).Write(other, int32_t{3});
  EXPECT_EQ(Finished(*unfiltered), Packet("<e version=\"1\"></e><c>3</c>"));
}

TEST(XmlPacketSerializerTest, EmptyNamedValueLandsInTheCurrentElement) {
  auto out = XMLPacketSerializer::Create(2, 0);
  // A tag without a name opens nothing, so the number becomes the text of a.
  out->BeginTag("a").Write(Tag(), int32_t{7}).EndTag("a");
  EXPECT_EQ(Finished(*out), Packet("<a>7</a>"));
}

TEST(XmlPacketSerializerTest, MetainfoListsAndEightBitTraitText) {
  auto out = XMLPacketSerializer::Create(2, 0);
  Tag tag("r");
  // An empty first list adds no trait and must not keep the second from being written.
  tag.metainfo = std::make_shared<const std::vector<MetaInfoTrait>>();
  tag.metainfo2 = std::make_shared<const std::vector<MetaInfoTrait>>(
      std::vector<MetaInfoTrait>{{"n", "t", "a<b"}});
  out->BeginTag(tag).EndTag(tag);
  EXPECT_EQ(Finished(*out),
            Packet("<r><traits><trait  name=\"n\" type=\"t\">a&lt;b</trait></traits></r>"));
}

}  // namespace
}  // namespace Serialization
