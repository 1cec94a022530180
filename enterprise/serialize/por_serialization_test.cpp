// Units in packets: the fallback form, reading it back, and the hand-over to extensions.
#include "enterprise/serialize/por_serialization.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/serialize/test_support.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Por::Serialization {
namespace {

using ::Serialization::ByteVector;
using ::Serialization::Tag;
using ::Serialization::XMLPacketDeserializer;
using ::Serialization::XMLPacketSerializer;
using ::Serialization::Testing::ErrorOf;
using ::Serialization::Testing::Golden;
using ::Serialization::Testing::Packet;
using ::Serialization::Testing::Text;
using namespace Por::Testing;

// Passes a pointer into `bytes`, so the string should live as long as the reader. The longer tests
// keep it in a named variable; the one-line uses rely on the temporary lasting to the end of the
// full expression.
std::unique_ptr<::Serialization::Deserializer> Over(const std::string& bytes) {
  return XMLPacketDeserializer::Create(bytes.data(), bytes.size(), 0);
}

// One composite with a field of each listed kind, using values that a careless encoding would
// damage: 65535 fills a word, 1 << 60 does not fit 32 bits, 0.1 has no exact binary form, the blob
// contains a zero byte, and the string has "]]>" and a CR LF pair, which XML text does not carry
// unchanged. The array nests an empty array, and the trait checks that metadata travels along.
UnitPtr EveryKind() {
  return WithTraits(
      Composite(Named{"nil", Nil()}, Named{"bool", Bool(true)}, Named{"byte", Byte(200)},
                Named{"sbyte", SByte(-3)}, Named{"word", Word(65535)}, Named{"dword", DWord(7)},
                Named{"sdword", SDWord(-7)}, Named{"qword", QWord(1ull << 60)},
                Named{"double", Double(0.1)}, Named{"blob", Blob({0, 1, 255})},
                Named{"guid", Guid({1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}})},
                Named{"string", Str(u" a\n]]>\r\n")},
                Named{"error", Err(Common::Error(0xfa000b, u"x", Common::LineTag{}))},
                Named{"array", Array(DWord(1), Str(u"two"), Array())}),
      Named{"Is", Str(u"Sample")});
}

TEST(PorSerializationTest, NullUnitInAnItem) {
  auto out = XMLPacketSerializer::Create(2, 0);
  {
    ::Serialization::ScopedTagWriter item(*out, ::Serialization::kItemTag);
    // Takes the null branch of WriteUnit, which writes the flag alone. The surrounding block
    // closes the item before Finish is called.
    WriteUnit(*out, static_cast<const View::Unit*>(nullptr));
  }
  ByteVector packet;
  out->Finish(packet);
  EXPECT_EQ(Text(packet), Golden("null_unit_item.xml"));
}

TEST(PorSerializationTest, UnitsReadBackEqual) {
  const UnitPtr unit = EveryKind();
  const std::shared_ptr<const View::Unit> shared = Str(u"second");
  auto out = XMLPacketSerializer::Create(2, 0);
  out->BeginTag("one");
  WriteUnit(*out, unit.get());
  out->EndTag("one").BeginTag("two");
  WriteUnit(*out, shared);
  out->EndTag("two").BeginTag("none");
  WriteUnit(*out, std::shared_ptr<const View::Unit>());
  out->EndTag("none");
  ByteVector packet;
  out->Finish(packet);
  const std::string text = Text(packet);
  // Pins the fallback form: the flag comes first, false is written as "0", and "value" follows
  // directly.
  EXPECT_NE(text.find("<one><is_empty>0</is_empty><value>"), std::string::npos);

  auto in = Over(text);
  in->EnterChild(Tag("one", true));
  const std::unique_ptr<Construction::Unit> one = ReadUnit(*in);
  in->LeaveChild(Tag("one", true));
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(Util::UnitsEqual(*one, *unit)) << Describe(*one);

  // Both start out holding a unit, so the checks below show that ReadUnit replaces the old
  // content, and that an element without a unit resets the pointer to null.
  std::shared_ptr<Construction::Unit> two = Nil();
  std::shared_ptr<Construction::Unit> none = Nil();
  in->EnterChild(Tag("two", true));
  ReadUnit(*in, two);
  in->LeaveChild(Tag("two", true)).EnterChild(Tag("none", true));
  ReadUnit(*in, none);
  in->LeaveChild(Tag("none", true));
  ASSERT_NE(two, nullptr);
  EXPECT_TRUE(Util::UnitsEqual(*two, *shared));
  EXPECT_EQ(none, nullptr);
}

TEST(PorSerializationTest, ReaderTakesTheChildrenByName) {
  const UnitPtr unit = DWord(5);
  auto out = XMLPacketSerializer::Create(2, 0);
  WriteUnit(*out, unit.get());
  ByteVector packet;
  out->Finish(packet);
  const std::string text = Text(packet);
  // WriteUnit writes "value" last, so the text from here up to the closing root tag is exactly
  // that one element.
  const size_t value = text.find("<value>");
  const size_t end = text.find("</XML_SERIALIZER>");
  ASSERT_NE(value, std::string::npos);
  // "value" before "is_empty" reads the same.
  const std::string swapped = Packet(text.substr(value, end - value) + "<is_empty>0</is_empty>");
  auto in = Over(swapped);
  const auto back = ReadUnit(*in);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(Util::UnitsEqual(*back, *unit));

  // An empty "value" is not an error. The result is null although "is_empty" is 0, so callers must
  // check the pointer even when the flag promised a unit.
  EXPECT_EQ(ReadUnit(*Over(Packet("<is_empty>0</is_empty><value></value>"))), nullptr);
}

TEST(PorSerializationTest, BadFormsRaiseTheirErrors) {
  // With no children, the read of "is_empty" already fails. In the next case the flag is found and
  // the read of "value" fails, with the same code.
  EXPECT_EQ(ErrorOf([] { ReadUnit(*Over(Packet(""))); }).GetCode(),
            ::Serialization::ErrorCodes::MetadataInconsistent);
  EXPECT_EQ(ErrorOf([] { ReadUnit(*Over(Packet("<is_empty>0</is_empty>"))); }).GetCode(),
            ::Serialization::ErrorCodes::MetadataInconsistent);
  // This text passes the reader's own decoding, but the bytes are no unit encoding. The error
  // therefore comes from BlobToUnit and carries a code of the unit library.
  EXPECT_EQ(ErrorOf([] {
              ReadUnit(*Over(Packet("<is_empty>0</is_empty><value>AQID</value>")));
            }).GetCode(),
            ErrorCodes::EncodingCorrupt);
  // A single character fails earlier, in the reader's decoding of the blob, so the code is one of
  // the serializer's and BlobToUnit is not reached.
  EXPECT_EQ(
      ErrorOf([] { ReadUnit(*Over(Packet("<is_empty>0</is_empty><value>A</value>"))); }).GetCode(),
      ::Serialization::ErrorCodes::NoData);
}

TEST(PorSerializationTest, UnitsOfAContainerAreItems) {
  // A null element is legal in a container and still gets its own item, so positions are kept.
  const std::vector<std::shared_ptr<const View::Unit>> units = {DWord(1), nullptr};
  ::Serialization::ValueIterator<std::shared_ptr<const View::Unit>> it(units.begin(), units.end());
  auto out = XMLPacketSerializer::Create(2, 0);
  // WriteCurrent does not advance, so the loop does. The guard stops after ten rounds, so an
  // iterator that never reaches its end fails the test instead of hanging it.
  for (int guard = 0; it.HasCurrent() && guard < 10; ++guard, it.Advance()) it.WriteCurrent(*out);
  ByteVector packet;
  out->Finish(packet);
  const std::string text = Text(packet);
  // 52 is the length of the searched text: 35 characters for the null item and 17 for the closing
  // root tag. The match must therefore sit at the very end.
  EXPECT_EQ(text.rfind("<item><is_empty>1</is_empty></item></XML_SERIALIZER>"), text.size() - 52);
  // The null item takes 35 characters, so a first match at offset 19 leaves no room for it in
  // front: the items keep the order of the vector.
  EXPECT_EQ(text.find("<item><is_empty>0</is_empty><value>"), 19u);
}

// A writer and a reader that take units over themselves.
class AwareWriter : public PorAwareSerializer {
 public:
  // The cast before registering matters: the pointer is stored as void*, and WriteUnit turns it
  // straight back into a PorAwareSerializer*.
  AwareWriter() : inner_(XMLPacketSerializer::Create(2, 0)) {
    RegisterCast(kPorAwareSerializerKey, static_cast<PorAwareSerializer*>(this));
  }
  using PorAwareSerializer::Write;
  ::Serialization::Serializer& Write(const Tag& tag, const View::Unit* unit) override {
    EXPECT_TRUE(tag.name.empty());
    seen = unit;
    return *this;
  }
  // Borrowed from the last unit written. Null also before any write, so it cannot tell a null unit
  // from no call.
  const View::Unit* seen = nullptr;

// The forwarded calls return the inner writer, not this object. In a chain, the calls after the
// first go directly to the inner writer, so a unit must be written through the AwareWriter itself.
#define FORWARD(T) \
  ::Serialization::Serializer& Write(const Tag& t, T v) override { return inner_->Write(t, v); }
  FORWARD(bool)
  FORWARD(uint8_t)
  FORWARD(const ::Serialization::Guid&)
  FORWARD(const Common::Error&)
  FORWARD(const std::u16string&)
  FORWARD(const uint32_t&)
  FORWARD(const double&)
  FORWARD(const uint64_t&)
  FORWARD(const int32_t&)
  FORWARD(const int64_t&)
  FORWARD(const std::string&)
  FORWARD(const int16_t&)
  FORWARD(const uint16_t&)
  FORWARD(const ByteVector&)
  FORWARD(const ::Serialization::SharedBlob&)
#undef FORWARD
  void Finish(ByteVector& out) override { inner_->Finish(out); }
  ::Serialization::SharedBlob Finish() override { return inner_->Finish(); }
  Tag CurrentTag() override { return inner_->CurrentTag(); }
  ::Serialization::Serializer& BeginTag(const Tag& t) override { return inner_->BeginTag(t); }
  ::Serialization::Serializer& EndTag(const Tag& t) override { return inner_->EndTag(t); }
  void SetOption(uint64_t o) override { inner_->SetOption(o); }
  uint64_t GetOption() override { return inner_->GetOption(); }

 private:
  // Receives everything except units, so its finished packet shows whether WriteUnit fell back to
  // "is_empty" and "value".
  std::unique_ptr<::Serialization::Serializer> inner_;
};

TEST(PorSerializationTest, ExtensionsTakeUnitsOver) {
  AwareWriter writer;
  const UnitPtr unit = DWord(1);
  WriteUnit(writer, unit.get());
  // Comparing addresses shows that the extension gets the caller's own unit, neither copied nor
  // encoded.
  EXPECT_EQ(writer.seen, unit.get());
  ByteVector packet;
  writer.Finish(packet);
  EXPECT_EQ(Text(packet), Packet(""));  // nothing of the fallback form was written
}

}  // namespace
}  // namespace Por::Serialization
