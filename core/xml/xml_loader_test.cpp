// The text XML loader: folding and preservation of whitespace, references, CDATA, where each
// malformed document stops, the limits, and a failing file.
#include "core/xml/xml_loader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "core/xml/limits.h"
#include "core/xml/testing/string_file.h"
#include "core/xml/testing/tree_dump.h"

namespace {

using Testing::Dump;
using Testing::StringFile;

// What one load leaves behind. The file is local to Load, so its error code and message are copied
// here, while the tree is moved out and lives on with this value. A fileError of 0 with ok false
// means malformed text; a nonzero one means the file itself holds an error.
struct Loaded {
  bool ok = false;
  std::unique_ptr<xml_node> root;
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t fileError = 0;
  std::u16string fileMessage;
};

// Runs the overload that takes limits, so a test can tighten one of them. `piece` caps how many
// bytes one read hands over; the default gives the document whole.
Loaded Load(const std::string& bytes, uint64_t piece = UINT64_MAX, const Xml::Limits& limits = {}) {
  StringFile file(bytes, piece);
  Loaded out;
  out.ok = Xml::LoadXmlDocument(out.root, file, out.line, out.column, limits);
  out.fileError = file.GetLastError().GetCode();
  // Without an error there is no record, and fileMessage stays empty.
  if (const auto* record = file.GetLastError().GetRecord()) out.fileMessage = record->Message();
  return out;
}

// `tree` uses the notation of Dump: attribute values in single quotes, each text entry in double
// quotes at its place around the children, control characters as \xHH. An element without content
// therefore still shows one empty text.
struct TreeCase {
  const char* name;
  std::string document;
  std::string tree;
};

// Read whole and in one-byte pieces: refills in the middle of any token change nothing.
TEST(LoadXmlDocument, BuildsTheTree) {
  // Plain whitespace folds to one blank and vanishes at the start of an element and before its end
  // tag, but a blank next to a child stays: "x <b/>" gives "x ". A referenced blank counts as a
  // character, so "a &#32;b" keeps two blanks. CDATA keeps its whitespace except that CR LF
  // becomes LF, and "]]>" outside a section is ordinary text. After a preserving child, the
  // whitespace that follows stays unfolded even though the parent folds.
  const TreeCase cases[] = {
      {"folds blanks between words", "<a> x  y </a>", "<a>\"x y\"</a>"},
      {"a comment is no text", "<a>x<!--c--> y</a>", "<a>\"x y\"</a>"},
      {"blanks between children", "<a><b/> <c/> </a>",
       "<a>\"\"<b>\"\"</b>\" \"<c>\"\"</c>\"\"</a>"},
      {"text then child", "<a>x <b/>y</a>", "<a>\"x \"<b>\"\"</b>\"y\"</a>"},
      {"CR LF TAB fold", "<a>a\r\n\tb</a>", "<a>\"a b\"</a>"},
      {"preserved", "<a xml:space='preserve'> x </a>", "<a xml:space='preserve'>\" x \"</a>"},
      {"preservation is inherited", "<a xml:space='preserve'><b>\r\n x</b></a>",
       "<a xml:space='preserve'>\"\"<b>\"\\x0D\\x0A x\"</b>\"\"</a>"},
      {"other xml:space values change nothing", "<a xml:space='default'> x </a>",
       "<a xml:space='default'>\"x\"</a>"},
      {"whitespace right after a preserving child stays", "<a><b xml:space='preserve'/>  <c/></a>",
       "<a>\"\"<b xml:space='preserve'>\"\"</b>\"  \"<c>\"\"</c>\"\"</a>"},
      {"attribute values fold", "<a v=' 1  2 ' w=\"\t1\r\n2\n\"/>", "<a v='1 2' w='1 2'>\"\"</a>"},
      {"a reference in a value is kept", "<a v=' &#32;1'/>", "<a v=' 1'>\"\"</a>"},
      {"values fold under preservation too", "<a xml:space='preserve'><b v=' 1 '/></a>",
       "<a xml:space='preserve'>\"\"<b v='1'>\"\"</b>\"\"</a>"},
      {"entities", "<a v='&lt;&gt;&amp;&apos;&quot;'>&lt;&gt;&amp;&apos;&quot;</a>",
       "<a v='<>&'\"'>\"<>&'\"\"</a>"},
      {"character references", "<a>&#65;&#x42;&#x63;&#0;&#xD800;&#x1F600;</a>",
       "<a>\"ABc\\x00\\uD800\xF0\x9F\x98\x80\"</a>"},
      {"leading zeros", "<a>&#0000000000000000000000065;</a>", "<a>\"A\"</a>"},
      {"serializer blanks", "<a>a &#32;b</a>", "<a>\"a  b\"</a>"},
      {"serializer edge blanks", "<a>&#32;a&#32;</a>", "<a>\" a \"</a>"},
      {"CDATA", "<a><![CDATA[x\r\n\ty]z <&]]>w]]>v</a>", "<a>\"x\\x0A\\x09y]z <&w]]>v\"</a>"},
      {"CDATA after a blank", "<a>x <![CDATA[y]]></a>", "<a>\"x y\"</a>"},
      {"empty CDATA", "<a><![CDATA[]]></a>", "<a>\"\"</a>"},
      {"greater-than is text", "<a v='>'>></a>", "<a v='>'>\">\"</a>"},
      {"UTF-8", "<a>\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF</a>",
       "<a>\"\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"</a>"},
      {"byte order mark, declaration, doctype",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"latin1\"?>\n<!DOCTYPE a SYSTEM \"a.dtd\">\n"
       "<a/>\n<!-- end -->\n",
       "<a>\"\"</a>"},
      {"an open comment at the end", "<a/><!-- open", "<a>\"\"</a>"},
      {"an open CDATA section after the root reads as the end", "<a/><![CDATA[", "<a>\"\"</a>"},
      {"names", "<_a:b-c.1 x:y='1'/>", "<_a:b-c.1 x:y='1'>\"\"</_a:b-c.1>"},
      {"a preserving root may end in whitespace", "<a xml:space='preserve'>x</a>\n",
       "<a xml:space='preserve'>\"x\"</a>"},
      {"the packet writer's sample",
       "\xEF\xBB\xBF<XML_SERIALIZER><Sample><text>&#32;two &#32;words&lt;&amp;</text>"
       "<count>7</count><flag>1</flag><ratio>0.25</ratio><data>AQID</data>"
       "<lines><![CDATA[a\r\nb]]></lines></Sample></XML_SERIALIZER>",
       "<XML_SERIALIZER>\"\"<Sample>\"\"<text>\" two  words<&\"</text>\"\"<count>\"7\"</count>\"\""
       "<flag>\"1\"</flag>\"\"<ratio>\"0.25\"</ratio>\"\"<data>\"AQID\"</data>\"\""
       "<lines>\"a\\x0Ab\"</lines>\"\"</Sample>\"\"</XML_SERIALIZER>"},
      {"a version attribute", "<Sample version=\"3\"></Sample>",
       "<Sample version='3'>\"\"</Sample>"},
  };
  for (const auto& c : cases) {
    for (uint64_t piece : {UINT64_MAX, uint64_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? " (byte by byte)" : ""));
      Loaded loaded = Load(c.document, piece);
      // An assertion, since the tree is dereferenced below; the first document that fails to load
      // ends the whole test.
      ASSERT_TRUE(loaded.ok) << loaded.line << ":" << loaded.column;
      ASSERT_NE(loaded.root, nullptr);
      EXPECT_EQ(Dump(*loaded.root), c.tree);
      EXPECT_EQ(loaded.fileError, 0u);
    }
  }
}

// The tree has two levels below the root: `a` holds `b` and `d`, `b` holds `c`. Two children mean
// three texts, and the childless `c` still has one.
TEST(LoadXmlDocument, LinksParentsAndKeepsOneMoreTextThanChildren) {
  Loaded loaded = Load("<a><b><c/></b><d/></a>");
  ASSERT_TRUE(loaded.ok);
  const xml_node& a = *loaded.root;
  EXPECT_EQ(a.Parent, nullptr);
  ASSERT_EQ(a.Children.size(), 2u);
  EXPECT_EQ(a.Text.size(), 3u);
  // Parent is a plain pointer, so the addresses are compared. They hold because the child list
  // owns its nodes through pointers: growing the list moves the pointers, not the nodes.
  EXPECT_EQ(a.Children[0]->Parent, &a);
  EXPECT_EQ(a.Children[0]->Children[0]->Parent, a.Children[0].get());
  EXPECT_EQ(a.Children[0]->Children[0]->Text.size(), 1u);
}

// The old tree must go even when the new load fails at its first byte: empty input turns a
// non-null root into null. The same variables then serve a good load.
TEST(LoadXmlDocument, ASecondLoadReplacesTheTree) {
  std::unique_ptr<xml_node> root = std::make_unique<xml_node>("old");
  uint32_t line = 0, column = 0;
  StringFile bad("");
  EXPECT_FALSE(LoadXmlDocument(root, bad, line, column));
  EXPECT_EQ(root, nullptr);
  StringFile good("<new/>");
  EXPECT_TRUE(LoadXmlDocument(root, good, line, column));
  EXPECT_EQ(root->Name, "new");
}

// The position is where reading stopped, counted from 1 in bytes. After a TAB in column 1 the next
// byte is in column 9, as the case with the control byte shows.
struct ErrorCase {
  const char* name;
  std::string document;
  uint32_t line;
  uint32_t column;
};

TEST(LoadXmlDocument, StopsWhereTheDocumentGoesWrong) {
  // The position names the start of the offending item, not the byte that revealed the fault: a
  // bad reference is reported at its "&", a broken UTF-8 sequence at its lead byte, a repeated
  // attribute at its second name (column 10 in "<a x='1' x='2'/>"), a wrong end tag at its "<".
  // Input that ends too early is reported one past its last byte, so "<a>" stops at column 4.
  const ErrorCase cases[] = {
      {"empty input", "", 1, 1},
      {"only whitespace", " \n ", 2, 2},
      {"byte order mark then BXML is text",
       "\xEF\xBB\xBF"
       "BXML",
       1, 4},
      {"TAB then a control byte", "\t\x01", 1, 9},
      {"text before the root", "x<a/>", 1, 1},
      {"end tag first", "</a>", 1, 1},
      {"duplicate attribute", "<a x='1' x='2'/>", 1, 10},
      {"mismatched end tag", "<a>\n  </b>", 2, 3},
      {"mismatched end tag after a TAB", "<a>\n\t<b>\n\t</c></a>", 3, 9},
      {"end tag longer than the start tag", "<a></ab>", 1, 4},
      {"second root", "<a/><b/>", 1, 5},
      {"text after the root", "<a/>x", 1, 5},
      {"reference after the root", "<a/>&amp;", 1, 5},
      {"empty CDATA section after the root", "<a/><![CDATA[]]>", 1, 14},
      {"blank CDATA section after the root", "<a/><![CDATA[ ]]>", 1, 14},
      {"whitespace reference after a preserving root", "<a xml:space='preserve'/>&#32;", 1, 26},
      {"internal subset", "<!DOCTYPE a [<!ENTITY x \"y\">]><a/>", 1, 13},
      {"doctype without a blank", "<!DOCTYPEa><a/>", 1, 1},
      {"non-ASCII name byte", "<a\xC3\xA9/>", 1, 3},
      {"less-than in a value", "<a v='<'/>", 1, 7},
      {"control byte in a value", "<a v='\x01'/>", 1, 7},
      {"attribute without a value", "<a v/>", 1, 5},
      {"equals without a quote", "<a v=1/>", 1, 5},
      {"slash without greater-than", "<a/ >", 1, 3},
      {"upper-case X", "<a>&#X41;</a>", 1, 4},
      {"no digits", "<a>&#;</a>", 1, 4},
      {"no hexadecimal digits", "<a>&#x;</a>", 1, 4},
      {"beyond the last code point", "<a>&#1114112;</a>", 1, 4},
      {"too long for 64 bits", "<a>&#x1000000000000000041;</a>", 1, 4},
      {"not closed by a semicolon", "<a>&#65 </a>", 1, 4},
      {"unknown entity", "<a>&nbsp;</a>", 1, 4},
      {"entity without a semicolon", "<a>&amp </a>", 1, 4},
      {"stray continuation byte", "<a>ab\x80</a>", 1, 6},
      {"C0", "<a>\xC0\x80</a>", 1, 4},
      {"overlong three bytes", "<a>x\xE0\x80\x80</a>", 1, 5},
      {"encoded surrogate", "<a>\xED\xA0\x80</a>", 1, 4},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>", 1, 4},
      {"U+FFFF", "<a>\xEF\xBF\xBF</a>", 1, 4},
      {"beyond U+10FFFF", "<a>\xF4\x90\x80\x80</a>", 1, 4},
      {"F5", "<a>\xF5\x80\x80\x80</a>", 1, 4},
      {"cut short by the run's end", "<a>\xE2\x82</a>", 1, 4},
      {"bad UTF-8 in a value", "<a v='x\xFF'/>", 1, 8},
      {"bad UTF-8 in CDATA", "<a><![CDATA[\xC1]]></a>", 1, 13},
      {"control byte in CDATA", "<a><![CDATA[\x01]]></a>", 1, 13},
      {"control byte in content", "<a>\x01</a>", 1, 4},
      {"NUL in content", std::string("<a>\0</a>", 8), 1, 4},
      {"control byte in a comment", "<a><!--\x02--></a>", 1, 8},
      {"less-than then a blank", "<a>< b/></a>", 1, 4},
      {"unclosed root", "<a>", 1, 4},
      {"unclosed start tag", "<a", 1, 3},
      {"open comment inside the root", "<a><!--", 1, 8},
      {"unclosed value", "<a v='1", 1, 8},
  };
  for (const auto& c : cases) {
    for (uint64_t piece : {UINT64_MAX, uint64_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? " (byte by byte)" : ""));
      Loaded loaded = Load(c.document, piece);
      EXPECT_FALSE(loaded.ok);
      // The position must be the same for both piece sizes, so a refill may neither restart the
      // count nor count a byte twice.
      EXPECT_EQ(loaded.line, c.line);
      EXPECT_EQ(loaded.column, c.column);
      EXPECT_EQ(loaded.fileError, 0u);  // malformed text is no failure of the file
    }
  }
}

// Runs are scanned eight bytes at a time: the byte that ends one is found at every place in a
// word, in content, values and CDATA alike, read whole and byte by byte.
TEST(LoadXmlDocument, EndsARunAtEveryOffset) {
  // Eleven more bytes after the one that ends the run: even when that byte comes first in an
  // eight-byte word, the word is full, so the end is found by the word scan and not just in a
  // short remainder.
  const std::string tail(11, 'y');
  // Lengths 0 to 19 put the ending byte at each of the eight places in a word at least twice.
  for (size_t k = 0; k < 20; ++k) {
    const std::string x(k, 'x');
    const std::u16string wide(k, u'x');
    const uint32_t col = static_cast<uint32_t>(k);
    for (uint64_t piece : {UINT64_MAX, uint64_t{1}}) {
      SCOPED_TRACE(std::to_string(k) + (piece == 1 ? " (byte by byte)" : ""));
      // The constants are the first column behind each prefix: "<a>" takes 3 bytes, "<a v='" takes
      // 6 and "<a><![CDATA[" takes 12. With k = 3 the bad byte in content is in column 7. The \xC3
      // is bad because a "y" follows it where a continuation byte must stand.
      const struct {
        std::string document;
        uint32_t column;
      } errors[] = {
          {"<a>" + x + "\x01" + tail + "</a>", 4 + col},
          {"<a>" + x + "\x80" + tail + "</a>", 4 + col},
          {"<a v='" + x + "\x1F" + tail + "'/>", 7 + col},
          {"<a v='" + x + "<" + tail + "'/>", 7 + col},
          {"<a><![CDATA[" + x + "\x02" + tail + "]]></a>", 13 + col},
          {"<a><![CDATA[" + x + "\xC3" + tail + "]]></a>", 13 + col},
      };
      for (const auto& e : errors) {
        Loaded loaded = Load(e.document, piece);
        EXPECT_FALSE(loaded.ok) << e.document;
        EXPECT_EQ(loaded.line, 1u) << e.document;
        EXPECT_EQ(loaded.column, e.column) << e.document;
      }
      // Bytes that end a fast run without being errors. For the child element just the text before
      // it is compared, as the tail lands in the next entry. The newline folds to one blank,
      // except for k = 0, where it leads the text and is dropped. A single "]" does not close a
      // section, nor a double quote a value opened by an apostrophe.
      const struct {
        std::string document;
        std::u16string text;
      } texts[] = {
          {"<a>" + x + "<b/>" + tail + "</a>", wide},
          {"<a>" + x + "&amp;" + tail + "</a>", wide + u"&" + Common::Utf8ToUtf16(tail)},
          {"<a>" + x + "\x7F\xC3\xA9" + tail + "</a>",
           wide + u"\x7F\u00E9" + Common::Utf8ToUtf16(tail)},
          {"<a>" + x + "\n" + tail + "</a>", wide + (k ? u" " : u"") + Common::Utf8ToUtf16(tail)},
          {"<a><![CDATA[" + x + "]" + tail + "]]></a>", wide + u"]" + Common::Utf8ToUtf16(tail)},
          {"<a v='" + x + "\"" + tail + "'/>", wide + u"\"" + Common::Utf8ToUtf16(tail)},
      };
      for (const auto& t : texts) {
        Loaded loaded = Load(t.document, piece);
        ASSERT_TRUE(loaded.ok) << t.document << " " << loaded.column;
        const xml_node& a = *loaded.root;
        // A document with an attribute is checked by its value, the others by their first text.
        EXPECT_EQ(a.Attributes.empty() ? a.Text[0] : a.Attributes.at("v"), t.text) << t.document;
      }
    }
  }
}

// The input ends with `c` and `a` still open. Both are already linked into the tree, and each node
// keeps one text more than it has children, so a caller can walk the partial tree like a full one.
TEST(LoadXmlDocument, KeepsThePartialTreeOfAFailedLoad) {
  Loaded loaded = Load("<a><b>x</b><c>");
  EXPECT_FALSE(loaded.ok);
  ASSERT_NE(loaded.root, nullptr);
  EXPECT_EQ(Dump(*loaded.root), "<a>\"\"<b>\"x\"</b>\"\"<c>\"\"</c>\"\"</a>");
}

TEST(LoadXmlDocument, AFailingReadFailsTheLoad) {
  const std::string document = "<a>" + std::string(100000, 'x') + "</a>";
  // The failure strikes before the first byte, inside the start tag, just after the text has
  // begun, and deep within the long run.
  for (uint64_t at : {uint64_t{0}, uint64_t{2}, uint64_t{4}, uint64_t{40000}}) {
    SCOPED_TRACE(at);
    StringFile file(document);
    file.FailAt(at);
    std::unique_ptr<xml_node> root;
    uint32_t line = 0, column = 0;
    EXPECT_FALSE(LoadXmlDocument(root, file, line, column));
    EXPECT_EQ(file.GetLastError().GetCode(), kFileErrorRead);
  }
  // A document that looks complete still fails when the read after it fails.
  StringFile file("<a/>");
  // Offset 4 is right behind "<a/>". The loader has to read on after the root closes to learn that
  // nothing follows, and that read is the one that fails.
  file.FailAt(4);
  std::unique_ptr<xml_node> root;
  uint32_t line = 0, column = 0;
  EXPECT_FALSE(LoadXmlDocument(root, file, line, column));
  EXPECT_EQ(file.GetLastError().GetCode(), kFileErrorRead);
}

// A long run of text crosses many refills and keeps every byte.
TEST(LoadXmlDocument, ReadsTextLongerThanTheBuffer) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "ab\xE2\x82\xAC";
  // The text repeats every 5 bytes and 4093 is no multiple of 5, so the piece ends drift through
  // the pattern and some fall inside the three-byte character.
  Loaded loaded = Load("<a>" + text + "</a>", 4093);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.root->Text[0], Common::Utf8ToUtf16(text));
}

// Gives `depth` elements, each inside the one before: 2 yields "<e><e></e></e>".
std::string Nested(uint32_t depth) {
  std::string out;
  for (uint32_t i = 0; i < depth; ++i) out += "<e>";
  for (uint32_t i = 0; i < depth; ++i) out += "</e>";
  return out;
}

// The limits share one error code, so the message is what tells which of them refused the
// document. It is compared through the catalogue, which keeps the wording out of the test.
void ExpectRefused(const Loaded& loaded, unsigned message) {
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.fileError, kFileErrorCorrupted);
  EXPECT_EQ(loaded.fileMessage, Common::LookupMessage(message));
}

TEST(LoadXmlDocument, RefusesDocumentsBeyondTheLimits) {
  // At the default limits: the depth, and a deep tree destroyed without deep recursion.
  EXPECT_TRUE(Load(Nested(kXmlMaxDepth)).ok);
  // The root counts as depth 1, so 1024 nested elements load and the 1025th is refused.
  ExpectRefused(Load(Nested(kXmlMaxDepth + 1)), Common::Msg::XmlNestingTooDeep);
  std::string attributes;
  // Numbered names keep the attributes distinct; a repeated one would fail as malformed text
  // before the limit was reached.
  for (uint32_t i = 0; i < kXmlMaxAttributes; ++i) attributes += " a" + std::to_string(i) + "=''";
  EXPECT_TRUE(Load("<a" + attributes + "/>").ok);
  ExpectRefused(Load("<a" + attributes + " z=''/>"), Common::Msg::XmlTooManyAttributes);
  const std::string name(kXmlMaxNameBytes, 'n');
  EXPECT_TRUE(Load("<" + name + "/>").ok);
  ExpectRefused(Load("<" + name + "n/>"), Common::Msg::XmlNameTooLong);
  ExpectRefused(Load("<a " + name + "n=''/>"), Common::Msg::XmlNameTooLong);

  // Tighter limits show the rest without huge inputs.
  Xml::Limits limits;
  // The tags take 7 bytes, so 93 characters make exactly 100 and 94 make 101.
  limits.documentBytes = 100;
  EXPECT_TRUE(Load("<a>" + std::string(93, 'x') + "</a>", UINT64_MAX, limits).ok);
  ExpectRefused(Load("<a>" + std::string(94, 'x') + "</a>", UINT64_MAX, limits),
                Common::Msg::XmlDocumentTooLarge);
  // An open comment after the root is otherwise accepted, so only the size can refuse this one.
  // The cap thus also holds for bytes that are skipped, and is crossed here in the middle of a
  // seven-byte piece.
  ExpectRefused(Load("<a/><!--" + std::string(1000, 'x'), 7, limits),
                Common::Msg::XmlDocumentTooLarge);
  // Back to the defaults, so that each check below meets a single tight limit.
  limits = {};
  limits.elements = 3;
  EXPECT_TRUE(Load("<a><b/><c/></a>", UINT64_MAX, limits).ok);
  ExpectRefused(Load("<a><b/><c/><d/></a>", UINT64_MAX, limits), Common::Msg::XmlTooManyElements);
  limits = {};
  // The limit holds for each text entry by itself: "x" and "abcd" make 5 units together but pass.
  // A reference counts as what it yields, so "ab&amp;cd" is 5 units and too long.
  limits.textUnits = 4;
  EXPECT_TRUE(Load("<a>x<b/>abcd</a>", UINT64_MAX, limits).ok);
  ExpectRefused(Load("<a>ab&amp;cd</a>", UINT64_MAX, limits), Common::Msg::XmlTextTooLong);
  ExpectRefused(Load("<a v='abcde'/>", UINT64_MAX, limits), Common::Msg::XmlTextTooLong);
}

// More elements than a million, each as small as an element can be: only the size cap may refuse
// a well-formed document.
TEST(LoadXmlDocument, LoadsTheDensestDocumentsAtTheDefaultLimits) {
  // Above 2^20 (1048576), yet only about 4.4 MB of text, far below the size cap.
  constexpr size_t kChildren = 1100000;
  std::string document = "<r>";
  for (size_t i = 0; i < kChildren; ++i) document += "<a/>";
  document += "</r>";
  const Loaded loaded = Load(document);
  ASSERT_TRUE(loaded.ok) << Common::Utf16ToUtf8(loaded.fileMessage);
  EXPECT_EQ(loaded.root->Children.size(), kChildren);
  EXPECT_EQ(loaded.root->Children.back()->Name, "a");
}

// Built by hand because the loader stops at 1024 levels, too few to exhaust a stack.
TEST(XmlNode, DestroysAVeryDeepTreeWithoutRecursion) {
  auto root = std::make_unique<xml_node>("r");
  xml_node* tip = root.get();
  for (int i = 0; i < 1000000; ++i) {
    auto child = std::make_unique<xml_node>("c");
    // Taken before the move, which empties `child`; the node itself stays at its address.
    xml_node* next = child.get();
    tip->AppendChild(std::move(child));
    tip = next;
  }
  // The root's destructor lifts each child's own children into its list before the child dies, so
  // on this chain the list never holds more than one node.
  root.reset();  // would overflow the stack if each level recursed
}

}  // namespace
