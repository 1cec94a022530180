// Whatever the packet writer writes, the reader reads back to equal values: generated trees of
// every value kind with awkward strings, huge blobs and nesting up to the loader's cap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "core/include/file/file_error.h"
#include "core/xml/xml_loader.h"
#include "enterprise/serialize/test_support.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Serialization {
namespace {

// A flat list of steps drives both the writer and the reader, so a packet is checked against the
// very values it was made from. Generator fills the list, WriteAll plays it into a packet and
// ReadAll replays it, stopping at the first step that differs. The kind number of a Value picks
// the overload on both sides: 0 to 13 have their own case and 14 is the default branch, so a new
// kind changes this count and both switches together. The later tests build steps or packets by
// hand to reach larger sizes and depths.
constexpr int kKinds = 15;

// Has a field for every kind, but only the one that kind selects is written and compared. A
// default Value is the zero or empty value of whichever kind is set later.
struct Value {
  int kind = 0;
  uint64_t number = 0;  // the integer kinds, bool and the bits of a double
  Guid guid{};
  Common::Error error;
  std::u16string text16;
  std::string text8;
  ByteVector bytes;
};

// One step of writing and, in the same order, of reading back.
struct Step {
  // Begin and End must pair up with equal names, since the writer refuses to close an element that
  // is not the innermost.
  enum Op { Begin, End, Write } op = Write;
  std::string name;
  uint64_t version = 0;  // Begin: written; Write: unused
  uint64_t inForce = 0;  // Begin: what the reader must report inside
  Value value;
};

Step MakeStep(Step::Op op, const std::string& name, uint64_t version = 0, uint64_t inForce = 0) {
  Step step;
  step.op = op;
  step.name = name;
  step.version = version;
  step.inForce = inForce;
  return step;
}

// All draws come from one engine in call order, so adding or moving a draw changes everything
// generated after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  uint64_t Next() { return random_(); }
  size_t Below(size_t n) { return static_cast<size_t>(random_() % n); }

  // The length counts pieces, not code units: a piece adds one to three units, so 23 pieces give
  // at most 69. At least a quarter of the strings are meant to be empty.
  std::u16string Text16() {
    // Units at the edges of the writer's rules: whitespace, controls, markup, single surrogate
    // halves and the two non-characters, beside plain characters of one, two and three UTF-8
    // bytes.
    static const char16_t kAwkward[] = {
        u' ',  u'\n',  u'\r',  u'\t',  0,      1,      0x1F,   u']',   u'>', u'<',   u'&', u'"',
        u'\'', 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFE, 0xFFFF, 0xFEFF, 0xE9, 0x4E2D, 0x7F, 0x80};
    std::u16string s;
    const size_t length = Below(4) == 0 ? 0 : Below(24);
    for (size_t i = 0; i < length; ++i) {
      switch (Below(6)) {
        // This would end a CDATA section early, so a string holding it must take the escaped form
        // even when it has line feeds.
        case 0:
          s += u"]]>";
          break;
        // The loader drops a carriage return inside CDATA, so this one has to come back through
        // references.
        case 1:
          s += u"\r\n";
          break;
        case 2:  // a proper pair
          s += static_cast<char16_t>(0xD800 + Below(0x400));
          s += static_cast<char16_t>(0xDC00 + Below(0x400));
          break;
        case 3:
          s += static_cast<char16_t>(Below(0x10000));
          break;
        default:
          s += kAwkward[Below(sizeof kAwkward / sizeof kAwkward[0])];
      }
    }
    return s;
  }

  std::string Text8() {
    std::string s;
    const size_t length = Below(4) == 0 ? 0 : Below(24);
    for (size_t i = 0; i < length; ++i) {
      switch (Below(4)) {
        case 0:
          s += "]]>";
          break;
        case 1:
          s += Below(2) ? "\n" : " ";
          break;
        default:
          s += static_cast<char>(Below(256));
      }
    }
    return s;
  }

  Value MakeValue() {
    Value v;
    v.kind = static_cast<int>(Below(kKinds));
    v.number = Next();
    if (Below(3) == 0) v.number &= 0xFF;  // small numbers too
    for (auto& b : v.guid.data4) b = static_cast<uint8_t>(Next());
    v.guid.data1 = static_cast<uint32_t>(Next());
    v.guid.data2 = static_cast<uint16_t>(Next());
    v.guid.data3 = static_cast<uint16_t>(Next());
    // About a third of the errors stay at success. The low bit set in the others keeps their code
    // from being zero, which would read as success too.
    if (Below(3) != 0) {
      v.error = Common::Error(static_cast<unsigned>(Next() | 1), Text16(),
                              Common::MakeLineTag("gen/source", "Gen", 7));
    }
    v.text16 = Text16();
    v.text8 = Text8();
    v.bytes.resize(Below(5) == 0 ? 0 : Below(64));
    for (auto& b : v.bytes) b = static_cast<uint8_t>(Next());
    return v;
  }

  // Elements and values inside one element, down to `depthLeft` more levels.
  void Fill(std::vector<Step>& steps, uint64_t parentVersion, int depthLeft) {
    // The writer puts names in as they are, so these keep to characters that XML allows in names.
    // Siblings may share a name.
    static const char* const kNames[] = {"a",        "item", "vector",     "value",
                                         "is_empty", "x_1",  "Long.Name-2"};
    const size_t items = Below(7);
    for (size_t i = 0; i < items; ++i) {
      const std::string name = kNames[Below(sizeof kNames / sizeof kNames[0])];
      // At depth zero only values are added, which ends the recursion.
      if (depthLeft > 0 && Below(3) == 0) {
        Step begin = MakeStep(Step::Begin, name);
        begin.version = Below(2) ? 0 : Next() % 1000;
        // A zero version writes no attribute, so the reader must report the version of the
        // enclosing element. Under a parent at 3, a written 0 expects 3 while a written 42 expects
        // 42, and the children then inherit 42.
        begin.inForce = begin.version != 0 ? begin.version : parentVersion;
        steps.push_back(begin);
        Fill(steps, begin.inForce, depthLeft - 1);
        steps.push_back(MakeStep(Step::End, name));
      } else {
        Step write = MakeStep(Step::Write, name);
        write.value = MakeValue();
        steps.push_back(std::move(write));
      }
    }
  }

 private:
  std::mt19937_64 random_;
};

// The casts cut the number to the width of the kind, and ReadAndCompare makes the same casts: 300
// as kind 1 is written and expected as 44.
void WriteValue(Serializer& out, const std::string& name, const Value& v) {
  switch (v.kind) {
    case 0:
      out.Write(name, (v.number & 1) != 0);
      break;
    case 1:
      out.Write(name, static_cast<uint8_t>(v.number));
      break;
    case 2:
      out.Write(name, v.guid);
      break;
    case 3:
      out.Write(name, v.error);
      break;
    case 4:
      out.Write(name, v.text16);
      break;
    case 5:
      out.Write(name, static_cast<uint32_t>(v.number));
      break;
    case 6: {
      double d;
      std::memcpy(&d, &v.number, sizeof d);
      out.Write(name, d);
      break;
    }
    case 7:
      out.Write(name, v.number);
      break;
    case 8:
      out.Write(name, static_cast<int32_t>(v.number));
      break;
    case 9:
      out.Write(name, static_cast<int64_t>(v.number));
      break;
    case 10:
      out.Write(name, v.text8);
      break;
    case 11:
      out.Write(name, static_cast<int16_t>(v.number));
      break;
    case 12:
      out.Write(name, static_cast<uint16_t>(v.number));
      break;
    case 13:
      out.Write(name, v.bytes);
      break;
    default: {
      // With no bytes the data pointer stays null, so the writer's branch for a null blob is
      // covered too.
      SharedBlob blob;
      if (!v.bytes.empty()) {
        blob.data.reset(new uint8_t[v.bytes.size()]);
        std::memcpy(blob.data.get(), v.bytes.data(), v.bytes.size());
        blob.size = v.bytes.size();
      }
      out.Write(name, blob);
    }
  }
}

// Reads the value back and tells what differs, empty when it is equal.
std::string ReadAndCompare(Deserializer& in, const std::string& name, const Value& v) {
  const Tag tag(name, true);
  auto same = [](bool equal) { return equal ? std::string() : std::string("differs"); };
  switch (v.kind) {
    case 0: {
      bool x = false;
      in.Read(tag, x);
      return same(x == ((v.number & 1) != 0));
    }
    case 1: {
      uint8_t x = 0;
      in.Read(tag, x);
      return same(x == static_cast<uint8_t>(v.number));
    }
    case 2: {
      Guid x{};
      in.Read(tag, x);
      return same(x == v.guid);
    }
    case 3: {
      // Starts out as another error, so a read of success that left the target alone would show.
      // Only code and message are compared, not the line tag.
      Common::Error x(1, "stale", Common::LineTag{});
      in.Read(tag, x);
      if (x.GetCode() != v.error.GetCode()) return "error code";
      if (x.GetRecord() && x.GetRecord()->Message() != v.error.GetRecord()->Message()) {
        return "error message";
      }
      return "";
    }
    case 4: {
      // The stale start shows up a read that skips empty content instead of clearing the target.
      std::u16string x = u"stale";
      in.Read(tag, x);
      return same(x == v.text16);
    }
    case 5: {
      uint32_t x = 0;
      in.Read(tag, x);
      return same(x == static_cast<uint32_t>(v.number));
    }
    case 6: {
      double want;
      std::memcpy(&want, &v.number, sizeof want);
      double x = 0;
      in.Read(tag, x);
      // NaN texts carry no payload, so any NaN will do. Every other value must match bit for bit,
      // which also tells -0 from 0.
      if (std::isnan(want)) return same(std::isnan(x));
      return same(std::memcmp(&x, &want, sizeof x) == 0);
    }
    case 7: {
      uint64_t x = 0;
      in.Read(tag, x);
      return same(x == v.number);
    }
    case 8: {
      int32_t x = 0;
      in.Read(tag, x);
      return same(x == static_cast<int32_t>(v.number));
    }
    case 9: {
      int64_t x = 0;
      in.Read(tag, x);
      return same(x == static_cast<int64_t>(v.number));
    }
    case 10: {
      std::string x = "stale";
      in.Read(tag, x);
      return same(x == v.text8);
    }
    case 11: {
      int16_t x = 0;
      in.Read(tag, x);
      return same(x == static_cast<int16_t>(v.number));
    }
    case 12: {
      uint16_t x = 0;
      in.Read(tag, x);
      return same(x == static_cast<uint16_t>(v.number));
    }
    case 13: {
      ByteVector x = {1};
      in.Read(tag, x);
      return same(x == v.bytes);
    }
    default: {
      SharedBlob x;
      in.Read(tag, x);
      // The size is checked first, so the comparison below stays within both buffers. An empty
      // blob must come back with a null pointer.
      if (x.size != v.bytes.size()) return "blob size";
      return same(v.bytes.empty() ? !x.data
                                  : std::memcmp(x.data.get(), v.bytes.data(), x.size) == 0);
    }
  }
}

// The steps must be balanced, since Finish throws while an element is open. Filter 0 leaves
// nothing out, so every step reaches the packet.
ByteVector WriteAll(const std::vector<Step>& steps) {
  auto out = XMLPacketSerializer::Create(2, 0);
  for (const Step& step : steps) {
    if (step.op == Step::Begin) {
      Tag tag(step.name);
      tag.version = step.version;
      out->BeginTag(tag);
    } else if (step.op == Step::End) {
      out->EndTag(step.name);
    } else {
      WriteValue(*out, step.name, step.value);
    }
  }
  ByteVector packet;
  out->Finish(packet);
  return packet;
}

// Empty when everything reads back equal, else where it first differs.
std::string ReadAll(const ByteVector& packet, const std::vector<Step>& steps) {
  // The last argument is the version in force outside any versioned element, so it must equal the
  // 3 that the tests give to Fill and to their own Begin steps.
  auto in = XMLPacketDeserializer::Create(packet.data(), packet.size(), 3);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    std::string problem;
    if (step.op == Step::Begin) {
      in->EnterChild(Tag(step.name, true));
      if (in->GetSubjectVersion() != step.inForce) problem = "version";
    } else if (step.op == Step::End) {
      // On the reader CurrentTag names the next child still to be read, so an empty name means the
      // element is used up.
      if (!in->CurrentTag().name.empty()) problem = "children left";
      in->LeaveChild(Tag(step.name, true));
    } else {
      problem = ReadAndCompare(*in, step.name, step.value);
      if (!problem.empty()) problem += " (kind " + std::to_string(step.value.kind) + ")";
    }
    if (!problem.empty()) return "step " + std::to_string(i) + " " + step.name + ": " + problem;
  }
  return in->CurrentTag().name.empty() ? "" : "children left at the top";
}

TEST(XmlPacketRoundTripTest, GeneratedTreesReadBackEqual) {
  Generator generator(20261219);
  for (int tree = 0; tree < 3000; ++tree) {
    std::vector<Step> steps;
    generator.Fill(steps, 3, 6);
    const ByteVector packet = WriteAll(steps);
    std::string problem;
    // A thrown error leaves problem empty, so the error is checked before the problem.
    const Common::Error error = Testing::ErrorOf([&] { problem = ReadAll(packet, steps); });
    ASSERT_EQ(error.GetCode(), 0u) << "tree " << tree << ": " << std::hex << error.GetCode()
                                   << std::dec << " line " << Testing::LineOf(error) << "\n"
                                   << Testing::Text(packet);
    ASSERT_EQ(problem, "") << "tree " << tree << "\n" << Testing::Text(packet);
  }
}

TEST(XmlPacketRoundTripTest, HugeAndEmptyContent) {
  Generator generator(7);
  std::vector<Step> steps;
  Step blob = MakeStep(Step::Write, "blob");
  blob.value.kind = 13;
  // 6291456 bytes divide by three, so the Base64 text is exactly 8388608 characters with no
  // padding.
  blob.value.bytes.resize(6 << 20);
  for (auto& b : blob.value.bytes) b = static_cast<uint8_t>(generator.Next());
  steps.push_back(blob);
  blob.value.kind = 14;
  steps.push_back(blob);
  Step text = MakeStep(Step::Write, "text");
  text.value.kind = 4;
  for (int i = 0; i < 200000; ++i) text.value.text16 += generator.Text16();
  steps.push_back(text);
  // Default values of every kind: zeros, empty strings and blobs, and the success error, all under
  // one name.
  for (int kind = 0; kind < kKinds; ++kind) {
    Step empty = MakeStep(Step::Write, "empty");
    empty.value.kind = kind;
    steps.push_back(empty);
  }
  const ByteVector packet = WriteAll(steps);
  EXPECT_EQ(ReadAll(packet, steps), "");
}

TEST(XmlPacketRoundTripTest, NestingUpToTheLoadersCap) {
  // The root counts as one level of the loader's cap.
  const uint32_t deepest = kXmlMaxDepth - 1;
  std::vector<Step> steps;
  for (uint32_t i = 0; i < deepest; ++i) steps.push_back(MakeStep(Step::Begin, "n", 0, 3));
  Step leaf = MakeStep(Step::Write, "v");
  leaf.value.kind = 4;
  leaf.value.text16 = u"deep";
  steps.push_back(leaf);
  // The value element itself is one level more than the loader allows, so the innermost
  // level holds the value through an empty name.
  steps.back().name = "";
  for (uint32_t i = 0; i < deepest; ++i) steps.push_back(MakeStep(Step::End, "n"));
  const ByteVector packet = WriteAll(steps);
  EXPECT_EQ(ReadAll(packet, steps), "");

  // One more level is refused: the reader has no document and says so on its first step.
  std::vector<Step> deeper = {MakeStep(Step::Begin, "n", 0, 3)};
  // One more pair around the balanced list makes kXmlMaxDepth elements below the root, one level
  // too many.
  deeper.insert(deeper.end(), steps.begin(), steps.end());
  deeper.push_back(MakeStep(Step::End, "n"));
  const ByteVector tooDeep = WriteAll(deeper);
  // Creating the reader is not expected to throw; the failure is kept for the first step.
  auto in = XMLPacketDeserializer::Create(tooDeep.data(), tooDeep.size(), 0);
  const Common::Error error = Testing::ErrorOf([&] { in->EnterChild("n"); });
  EXPECT_EQ(error.GetCode(), ErrorCodes::MetaInfoMissing);
  ASSERT_NE(error.GetRecord()->cause, nullptr);
  EXPECT_EQ(error.GetRecord()->cause->Message(),
            Common::LookupMessage(Common::Msg::XmlNestingTooDeep));
}

// More small items than a million, as a large reply carries them, all come back.
TEST(XmlPacketRoundTripTest, MoreThanAMillionItemsReadBackWhole) {
  constexpr uint32_t kItems = 1100000;
  std::unique_ptr<Serializer> out = XMLPacketSerializer::Create(2, 0);
  out->BeginTag(Tag("items"));
  for (uint32_t i = 0; i < kItems; ++i) out->Write(Tag("item"), i);
  out->EndTag(Tag("items"));
  ByteVector packet;
  out->Finish(packet);
  out.reset();

  auto in = XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  // Counted rather than expected one by one, so a shift in the items gives one failure and not up
  // to a million.
  uint32_t mismatches = 0;
  const Common::Error error = Testing::ErrorOf([&] {
    ScopedTagReader items(*in, Tag("items"));
    for (uint32_t i = 0; i < kItems; ++i) {
      // kItems is never a written number, so a read that leaves the target alone counts as a
      // mismatch.
      uint32_t value = kItems;
      in->Read(Tag("item", true), value);
      if (value != i) ++mismatches;
    }
    EXPECT_TRUE(in->CurrentTag().name.empty());
  });
  ASSERT_EQ(error.GetCode(), 0u) << Common::Utf16ToUtf8(error.GetRecord()->Message());
  EXPECT_EQ(mismatches, 0u);
}

// A packet beyond the loader's size cap fails on its first step, with the loader's own reason as
// the cause.
TEST(XmlPacketRoundTripTest, PacketBeyondTheSizeCapFailsWithTheLoadersReason) {
  // A whole root, then a comment that never ends: the document is malformed as well, so the test
  // shows that the size is the reason reported.
  const std::string head = "<r/><!--";
  std::string packet(kXmlMaxDocumentBytes + 1, ' ');
  packet.replace(0, head.size(), head);
  auto in = XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  // The caller's buffer is given up before the first step, so from here on the reader must not
  // look at it.
  packet = std::string();
  const Common::Error error = Testing::ErrorOf([&] { in->EnterChild("r"); });
  EXPECT_EQ(error.GetCode(), ErrorCodes::MetaInfoMissing);
  const Common::ErrorRecord* cause = error.GetRecord()->cause;
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, kFileErrorCorrupted);
  EXPECT_EQ(cause->Message(), Common::LookupMessage(Common::Msg::XmlDocumentTooLarge));
  EXPECT_EQ(cause->cause, nullptr);
}

}  // namespace
}  // namespace Serialization
