// Binary XML: both layouts into trees and events, and documents that are cut short, lie about
// their counts or go beyond the limits.
#include "core/xml/binary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "core/xml/limits.h"
#include "core/xml/simple_reader.h"
#include "core/xml/testing/string_file.h"
#include "core/xml/testing/tree_dump.h"
#include "core/xml/xml_loader.h"

namespace {

using Testing::Dump;
using Testing::StringFile;

// Assembles binary XML documents byte by byte and checks the trees, events and errors that loading
// them gives. V writes the varint that the other builders rest on, low seven bits first, so 300
// becomes 0xAC 0x02. Def, Ref, S, T and T8 put it in front of names and texts, and New or Old adds
// the header of layout 2 or 1. Load then runs the bytes through LoadXmlDocument and keeps the tree
// with the stored error, which the tests compare with a dump or a catalogue message. One test
// calls ReadBinaryXml itself to see the bare events.
std::string V(uint64_t value) {
  std::string out;
  do {
    const uint8_t group = value & 0x7F;
    value >>= 7;
    // The high bit says that another group follows. It is tested after the shift, so the last
    // group goes out without it, and zero still yields one byte.
    out += static_cast<char>(group | (value ? 0x80 : 0));
  } while (value);
  return out;
}
// A name reference that defines the id.
std::string Def(uint32_t id, const std::string& name) { return V(id) + V(name.size()) + name; }
// A name reference to an id defined before.
std::string Ref(uint32_t id) { return V(id); }
// Layout 1 string; layout 2 texts (UTF-8 and 8-bit).
std::string S(const std::string& utf8) { return V(utf8.size()) + utf8; }
// The low header bit is clear for UTF-8, so a text of one byte has header 2, as in the V(2) + "1"
// of the samples.
std::string T(const std::string& utf8) { return V(utf8.size() << 1) + utf8; }
// The set low bit marks 8-bit text: one byte gives header 1 << 1 | 1 = 3.
std::string T8(const std::string& bytes) { return V(bytes.size() << 1 | 1) + bytes; }
// Id 0, which in layout 2 ends an attribute list or a list of children. The count is given because
// a plain "\0" literal would make an empty string.
const std::string kEnd(1, '\0');

// The explicit length 6 keeps the zero reserved byte, at which the literal would otherwise end.
std::string New(const std::string& root) { return std::string("BXML\x02\x00", 6) + root; }
std::string Old(const std::string& root) { return std::string("BXML\x01\x00", 6) + root; }

// The error is copied out because the StringFile that holds it ends with Load.
struct Loaded {
  bool ok = false;
  std::unique_ptr<xml_node> root;
  uint32_t fileError = 0;
  std::u16string fileMessage;
};

// Whole reads: a short read of the file is its end.
Loaded Load(const std::string& bytes, const Xml::Limits& limits = {}) {
  StringFile file(bytes);
  Loaded out;
  uint32_t line = 0, column = 0;
  out.ok = Xml::LoadXmlDocument(out.root, file, line, column, limits);
  out.fileError = file.GetLastError().GetCode();
  // An error without a record leaves fileMessage empty.
  if (const auto* record = file.GetLastError().GetRecord()) out.fileMessage = record->Message();
  return out;
}

// Layout 2: <a x="1">t0<b/>t1</a>, the child's name used again as an attribute name.
const std::string kNewSample =
    New(Def(1, "a") + Def(2, "x") + V(2) + "1" + kEnd + T("t0") + Def(3, "b") + Ref(3) + V(4) +
        "\xC3\xA9" + kEnd + T("") + kEnd + T("t1") + kEnd);
// Layout 1: <r k="v">t0<r/>t1</r>, id 0 being an ordinary name.
const std::string kOldSample = Old(Def(0, "r") + "\x01" + Def(5, "k") + S("v") + V(2) + S("t0") +
                                   Ref(0) + std::string(1, '\0') + V(1) + S("") + S("t1"));

TEST(ReadBinaryXml, BuildsTheTreeOfEitherLayout) {
  // In the odd header case, V(3) still means one byte, because the reader shifts the low bit away:
  // 3 >> 1 = 1. Id 300 takes two varint bytes, and Ref(300) must find the same name again.
  const struct {
    const char* name;
    std::string document;
    std::string tree;
  } cases[] = {
      {"layout 2", kNewSample, "<a x='1'>\"t0\"<b b='\xC3\xA9'>\"\"</b>\"t1\"</a>"},
      {"layout 1", kOldSample, "<r k='v'>\"t0\"<r>\"\"</r>\"t1\"</r>"},
      {"layout 1, one text and no children",
       Old(Def(7, "e") + std::string(1, '\0') + V(1) + S("x")), "<e>\"x\"</e>"},
      {"any reserved byte", std::string("BXML\x02\xFF", 6) + Def(1, "a") + kEnd + T("") + kEnd,
       "<a>\"\"</a>"},
      {"the first attribute value wins",
       New(Def(1, "a") + Def(2, "k") + T("1") + Ref(2) + T("2") + kEnd + T("") + kEnd),
       "<a k='1'>\"\"</a>"},
      {"an odd attribute header is read on as UTF-8",
       New(Def(1, "a") + Def(2, "k") + V(3) + "1" + kEnd + T("") + kEnd), "<a k='1'>\"\"</a>"},
      {"an 8-bit text is kept as its characters", New(Def(1, "a") + kEnd + T8("\xE9!") + kEnd),
       "<a>\"\xC3\xA9!\"</a>"},
      {"empty names", New(Def(1, "") + Def(2, "") + T("") + kEnd + T("") + kEnd), "< =''>\"\"</>"},
      {"ids need not be consecutive",
       New(Def(300, "a") + kEnd + T("") + Ref(300) + kEnd + T("") + kEnd + T("") + kEnd),
       "<a>\"\"<a>\"\"</a>\"\"</a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded = Load(c.document);
    ASSERT_TRUE(loaded.ok) << loaded.fileError;
    ASSERT_NE(loaded.root, nullptr);
    EXPECT_EQ(Dump(*loaded.root), c.tree);
    // A text stands before each child and one after the last, so the sample <a>, with its one
    // child, has two texts.
    EXPECT_EQ(loaded.root->Text.size(), loaded.root->Children.size() + 1);
  }
}

// Records the events a reader sends.
class Recorder : public xml_reader_interface {
 public:
  void StartDocument() override { log += "["; }
  void EndDocument() override { log += "]"; }
  void StartElement(const std::string& name) override { log += "<" + name; }
  void EndElement() override { log += ">"; }
  void Attribute(const std::string& name, const std::u16string& value) override {
    log += " " + name + "=" + Common::Utf16ToUtf8(value);
  }
  void Text(const std::u16string& text) override { log += "'" + Common::Utf16ToUtf8(text) + "'"; }
  // The leading 8 tells this event from Text in the log, which a tree cannot show, since the tree
  // builder widens 8-bit texts.
  void Text8(const std::string& text) override { log += "8'" + text + "'"; }
  std::string log;
};

TEST(ReadBinaryXml, SendsTheEventsInDocumentOrder) {
  const std::string document = Def(1, "a") + Def(2, "x") + T("1") + kEnd + T("t0") + Def(3, "b") +
                               kEnd + T8("u") + kEnd + T("t1") + kEnd;
  // The magic is left out because ReadBinaryXml starts at the version byte.
  StringFile file(std::string("\x02\x00", 2) + document);
  Recorder recorder;
  EXPECT_TRUE(ReadBinaryXml(recorder, file));
  EXPECT_EQ(recorder.log, "[<a x=1't0'<b8'u'>'t1'>]");
}

// Every refusal has the same error code, so only the message shows which rule turned the document
// down.
void ExpectRefused(const Loaded& loaded, unsigned message) {
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.fileError, kFileErrorCorrupted);
  EXPECT_EQ(loaded.fileMessage, Common::LookupMessage(message));
}

TEST(ReadBinaryXml, FailsOnDocumentsThatAreNotWhole) {
  // The first name reference is id 0, an end marker where the root should start, so no element is
  // ever opened and the root stays null.
  ExpectRefused(Load(New(kEnd)), Common::Msg::XmlBinaryNoRoot);
  EXPECT_EQ(Load(New(kEnd)).root, nullptr);
  ExpectRefused(Load(std::string("BXML\x03\x00", 6) + Def(1, "a") + kEnd + T("") + kEnd),
                Common::Msg::XmlBinaryVersion);
  ExpectRefused(Load(std::string("BXML\x00\x00", 6)), Common::Msg::XmlBinaryVersion);
  // Layout 1 counts texts, and an element needs at least one; a count of 0 is refused before any
  // text is read.
  ExpectRefused(Load(Old(Def(1, "a") + std::string(1, '\0') + V(0))), Common::Msg::XmlBinaryNoText);
  // A varint that does not fit 32 bits.
  ExpectRefused(Load(New("\x81\x80\x80\x80\x10")), Common::Msg::XmlBinaryBadNumber);
  // The fifth byte, 0xFF, is already above 0x0F, so the sixth is never read. In the case before,
  // 0x10 is the smallest fifth byte that is refused.
  ExpectRefused(Load(New("\xFF\xFF\xFF\xFF\xFF\x01")), Common::Msg::XmlBinaryBadNumber);
  // These end before the version byte and before the reserved byte, so the header reads themselves
  // fail and no reader is chosen.
  for (const std::string& document : {std::string("BXML"), std::string("BXML\x02")}) {
    Loaded loaded = Load(document);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.fileError, kFileErrorEndOfFile);
  }
}

TEST(ReadBinaryXml, FailsOnEveryCutOfADocument) {
  for (const std::string& document : {kNewSample, kOldSample}) {
    // The cuts start behind the four bytes of the magic, so each is still a binary document. The
    // longest lacks just one byte: the root's end marker in layout 2, the last character of "t1"
    // in layout 1.
    for (size_t size = 4; size < document.size(); ++size) {
      SCOPED_TRACE(size);
      Loaded loaded = Load(document.substr(0, size));
      EXPECT_FALSE(loaded.ok);
      EXPECT_EQ(loaded.fileError, kFileErrorEndOfFile);
    }
  }
}

// Counts and lengths far beyond the bytes that follow end in the end-of-file error, quickly and
// without allocating for what is not there.
TEST(ReadBinaryXml, FailsOnLyingCounts) {
  // As a layout 2 text header this is odd, so it announces 0x7FFFFFFF 8-bit bytes; 0xFFFFFFFE
  // announces as many bytes of UTF-8. The name length is only 4000, because ReadName refuses one
  // above nameBytes before it reads the name.
  const std::string huge = V(0xFFFFFFFF);
  const std::string cases[] = {
      New(V(1) + V(4000) + "abc"),                             // name length
      New(Def(1, "a") + Def(2, "k") + V(0xFFFFFFFE) + "abc"),  // attribute value length
      New(Def(1, "a") + kEnd + V(0xFFFFFFFE) + "abc"),         // text length
      New(Def(1, "a") + kEnd + huge + "abc"),                  // 8-bit text length
      Old(Def(1, "a") + "\xFF" + Def(2, "k") + S("v")),        // attribute count
      Old(Def(1, "a") + std::string(1, '\0') + huge + S("") + Def(2, "b")),  // text count
      Old(Def(1, "a") + std::string(1, '\0') + V(1) + huge + "abc"),         // string length
  };
  for (const auto& document : cases) {
    Loaded loaded = Load(document);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.fileError, kFileErrorEndOfFile);
  }
}

// Layout 2 nesting: the element's name, no attributes and an empty text, `depth` times; then
// the end markers.
std::string NewNested(uint32_t depth) {
  std::string out = Def(1, "e") + kEnd + T("");
  // The name is spelled out once, and deeper elements refer to id 1.
  for (uint32_t i = 1; i < depth; ++i) out += Ref(1) + kEnd + T("");
  out += kEnd;
  // The kEnd above closes the innermost element. Each of the depth - 1 outer ones still needs the
  // text after its child and its own end marker.
  for (uint32_t i = 1; i < depth; ++i) out += T("") + kEnd;
  return New(out);
}

std::string OldNested(uint32_t depth) {
  std::string out = Def(1, "e");
  // Two texts mean one child between them. The name of that child comes last, so the next round,
  // or the line after the loop, writes its body.
  for (uint32_t i = 1; i < depth; ++i) out += std::string(1, '\0') + V(2) + S("") + Ref(1);
  out += std::string(1, '\0') + V(1) + S("");
  // Layout 1 has no end markers; each outer element only lacks its second text.
  for (uint32_t i = 1; i < depth; ++i) out += S("");
  return Old(out);
}

// More elements than a million in each layout: only the size cap may refuse a well-formed
// document.
TEST(ReadBinaryXml, LoadsTheDensestDocumentsAtTheDefaultLimits) {
  constexpr uint32_t kChildren = 1100000;
  std::string layout2 = Def(1, "r") + kEnd + T("") + Def(2, "a") + kEnd + T("") + kEnd + T("");
  std::string layout1 = Def(1, "r") + std::string(1, '\0') + V(kChildren + 1) + S("");
  layout1 += Def(2, "a") + std::string(1, '\0') + V(1) + S("") + S("");
  // Starts at 1 because the first child, which defines id 2, is written above. Each further child
  // takes five bytes in either layout, so a document has about 5.5 million bytes.
  for (uint32_t i = 1; i < kChildren; ++i) {
    layout2 += Ref(2) + kEnd + T("") + kEnd + T("");
    layout1 += Ref(2) + std::string(1, '\0') + V(1) + S("") + S("");
  }
  // Only layout 2 closes the root with a marker; layout 1 relies on the text count kChildren + 1.
  layout2 += kEnd;
  const struct {
    const char* layout;
    std::string document;
  } cases[] = {{"2", New(layout2)}, {"1", Old(layout1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    const Loaded loaded = Load(c.document);
    ASSERT_TRUE(loaded.ok) << Common::Utf16ToUtf8(loaded.fileMessage);
    EXPECT_EQ(loaded.root->Children.size(), kChildren);
    EXPECT_EQ(loaded.root->Children.back()->Name, "a");
  }
}

TEST(ReadBinaryXml, RefusesDocumentsBeyondTheLimits) {
  // Enter compares before it counts, so exactly kXmlMaxDepth levels load and one more is refused.
  EXPECT_TRUE(Load(NewNested(kXmlMaxDepth)).ok);
  ExpectRefused(Load(NewNested(kXmlMaxDepth + 1)), Common::Msg::XmlNestingTooDeep);
  EXPECT_TRUE(Load(OldNested(kXmlMaxDepth)).ok);
  ExpectRefused(Load(OldNested(kXmlMaxDepth + 1)), Common::Msg::XmlNestingTooDeep);

  Xml::Limits limits;
  // The document holds <a> and two <b>, so the third Enter finds two elements counted and refuses.
  limits.elements = 2;
  const std::string three = New(Def(1, "a") + kEnd + T("") + Def(2, "b") + kEnd + T("") + kEnd +
                                T("") + Ref(2) + kEnd + T("") + kEnd + T("") + kEnd);
  ExpectRefused(Load(three, limits), Common::Msg::XmlTooManyElements);
  limits.elements = 3;
  EXPECT_TRUE(Load(three, limits).ok);

  limits = {};
  limits.attributes = 1;
  const std::string two =
      New(Def(1, "a") + Def(2, "k") + T("") + Def(3, "l") + T("") + kEnd + T("") + kEnd);
  // The second name arrives with one attribute counted and is refused before its value is read.
  ExpectRefused(Load(two, limits), Common::Msg::XmlTooManyAttributes);
  limits.attributes = 2;
  EXPECT_TRUE(Load(two, limits).ok);
  // The attribute limit stays at 2, so it cannot fire first: "a" and "k" fill the name table and
  // "l" is the third new name.
  limits.binaryNames = 2;
  ExpectRefused(Load(two, limits), Common::Msg::XmlBinaryTooManyNames);

  limits = {};
  limits.nameBytes = 2;
  EXPECT_TRUE(Load(New(Def(1, "ab") + kEnd + T("") + kEnd), limits).ok);
  ExpectRefused(Load(New(Def(1, "abc") + kEnd + T("") + kEnd), limits),
                Common::Msg::XmlNameTooLong);

  limits = {};
  limits.textUnits = 2;
  // The limit counts UTF-16 units, not bytes: these four UTF-8 bytes become one surrogate pair,
  // which is two units.
  EXPECT_TRUE(Load(New(Def(1, "a") + kEnd + T("\xF0\x9F\x98\x80") + kEnd), limits).ok);
  ExpectRefused(Load(New(Def(1, "a") + kEnd + T("abc") + kEnd), limits),
                Common::Msg::XmlTextTooLong);
  ExpectRefused(Load(New(Def(1, "a") + kEnd + T8("abc") + kEnd), limits),
                Common::Msg::XmlTextTooLong);
  ExpectRefused(Load(Old(Def(1, "a") + std::string(1, '\0') + V(1) + S("abc")), limits),
                Common::Msg::XmlTextTooLong);

  limits = {};
  const std::string document = New(Def(1, "a") + kEnd + T(std::string(100, 'x')) + kEnd);
  // The limit covers the six header bytes too. The document has 6 + 3 + 1 + 2 + 100 + 1 = 113
  // bytes, the 2 being the varint header 200. With a limit of 112, ReadRaw has no room left for
  // the last end marker.
  limits.documentBytes = document.size();
  EXPECT_TRUE(Load(document, limits).ok);
  limits.documentBytes = document.size() - 1;
  ExpectRefused(Load(document, limits), Common::Msg::XmlDocumentTooLarge);
}

}  // namespace
