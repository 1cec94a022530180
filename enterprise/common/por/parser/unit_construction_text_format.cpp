// The writing half of the unit construction text format: a unit rendered as statements.
#include "enterprise/common/por/parser/unit_construction_text_format.h"

#include <cstdio>

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/guid.h"
#include "core/common/utf.h"
#include "enterprise/common/por/parser/unit_construction_format.h"
#include "enterprise/common/por/utils.h"

namespace UnitConstructorFormat {
namespace {

// Renders a unit and everything below it as a chain of statements, then stores the text as UTF-16
// bytes. GetText sends the unit through a visitor adaptor to the Visit for its value; arrays and
// composites pass their members on to Process, which has WriteMemberLine run a new writer one
// level deeper. Each writer serves one unit and keeps its own flags: whether traits are still to
// be written, whether the opening line has ended, and whether ".End()" needs a line of its own.
// UnitConstructionFormat::Write starts the recursion at depth 0.
template <class T>
std::u16string Decimal(const char* format, T value) {
  // The longest integer text is "-9223372036854775808" with 20 characters, and "%.16g" also stays
  // below 32, so nothing is cut off.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  return Common::Widen(buffer);
}

}  // namespace

TextSettings DefaultTextSettings() { return TextSettings{u"", u"", u"  ", u"\n", u"\""}; }

// The settings are kept by address and passed on to the nested writers, so they must outlive this
// object.
UnitConstructionTextFormat::UnitConstructionTextFormat(const Por::View::Unit& unit, uint32_t depth,
                                                       const TextSettings& settings)
    : unit_(unit), depth_(depth), settings_(&settings) {}

const std::u16string& UnitConstructionTextFormat::GetText() {
  // A finished text ends in ".End()" and is never empty, so a second call returns it without
  // visiting the unit again.
  if (!output_.empty()) return output_;
  Por::View::Detail::UnitVisitorAdaptor<UnitConstructionTextFormat> adaptor(*this);
  unit_.Accept(adaptor);
  // Writes the traits of plain values, whose Visit does not. Arrays and composites have written
  // theirs before their members, and traitsPending_ then turns this call into a no-op.
  WriteTraits();
  // Units with traits or members close on a line of their own, indented to their own depth. A
  // plain value without traits stays on one line, as in ".DWord(5).End()".
  if (multiLine_) {
    output_ += settings_->lineStart;
    for (uint32_t i = 0; i < depth_; ++i) output_ += settings_->indent;
  }
  output_ += u".End()";
  return output_;
}

void UnitConstructionTextFormat::Visit(const Por::View::NilValue&) { output_ += u".Nil()"; }

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<bool>& value) {
  output_ += Common::FormatOneArgument(u".Boolean({0})", value.Get() ? u"true" : u"false");
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<unsigned char>& value) {
  // The cast makes the argument match "%llu" and has a byte of 65 written as the number 65, not as
  // a character. The other narrow integer types are widened for the same reason.
  WriteValue(u"Byte", Decimal("%llu", static_cast<unsigned long long>(value.Get())));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<signed char>& value) {
  WriteValue(u"SByte", Decimal("%lli", static_cast<long long>(value.Get())));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<unsigned short>& value) {
  WriteValue(u"Word", Decimal("%llu", static_cast<unsigned long long>(value.Get())));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<short>& value) {
  WriteValue(u"SWord", Decimal("%lli", static_cast<long long>(value.Get())));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<unsigned int>& value) {
  WriteValue(u"DWord", Decimal("%llu", static_cast<unsigned long long>(value.Get())));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<int>& value) {
  WriteValue(u"SDWord", Decimal("%lli", static_cast<long long>(value.Get())));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<unsigned long long>& value) {
  WriteValue(u"QWord", Decimal("%llu", value.Get()));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<long long>& value) {
  WriteValue(u"SQWord", Decimal("%lli", value.Get()));
}

void UnitConstructionTextFormat::Visit(const Por::View::ScalarValue<double>& value) {
  WriteValue(u"Double", Decimal("%.16g", value.Get()));
}

void UnitConstructionTextFormat::Visit(const Por::View::ComplexValue<Por::BlobValue>&) {
  // The bytes are not written: the reader has no Blob statement to take them back.
  output_ += u".Blob()";
}

void UnitConstructionTextFormat::Visit(const Por::View::ComplexValue<Por::GuidValue>& value) {
  WriteValue(u"Guid", Common::Widen(Common::GuidToString(value.Get())));
}

void UnitConstructionTextFormat::Visit(const Por::View::ComplexValue<Por::StringValue>& value) {
  output_ += Common::FormatTwoArguments(u".String({0}{1}{0})", settings_->quote, value.Get());
}

void UnitConstructionTextFormat::Visit(const Por::View::ComplexValue<Common::Error>& value) {
  WriteValue(u"Error", Common::GetErrorText(value.Get()));
}

void UnitConstructionTextFormat::Visit(const Por::View::ArrayValue& value) {
  output_ += u".Array()";
  // Traits come before the elements, and before the check for emptiness, so an empty array still
  // gets its traits written.
  WriteTraits();
  if (value.IsEmpty()) return;
  BeginMembers();
  // The class processes traits, properties and units, and the cast selects which of the three
  // interfaces ForEach receives.
  value.ForEach(static_cast<Por::ItemProcessor<const Por::View::Unit>&>(*this));
}

// With the default settings, a composite holding one property "ID" of DWord 5 gives ".Composite()"
// and a line break from BeginMembers, then an indented '.Property("ID").DWord(5).End()' with its
// own line break, and at last ".End()" from GetText.
void UnitConstructionTextFormat::Visit(const Por::View::CompositeValue& value) {
  output_ += u".Composite()";
  WriteTraits();
  if (!Por::Util::HasProperties(unit_)) return;
  BeginMembers();
  value.ForEach(static_cast<Por::ItemProcessor<const Por::View::Property>&>(*this));
}

bool UnitConstructionTextFormat::Process(const Por::View::Trait& trait) {
  const std::u16string name = Common::Utf8ToUtf16(trait.Name().Text());
  WriteMemberLine(Common::FormatTwoArguments(u".Trait({0}{1}{0})", settings_->quote, name),
                  trait.Value());
  return false;
}

bool UnitConstructionTextFormat::Process(const Por::View::Property& property) {
  const std::u16string name = Common::Utf8ToUtf16(property.Name().Text());
  WriteMemberLine(Common::FormatTwoArguments(u".Property({0}{1}{0})", settings_->quote, name),
                  property.Value());
  return false;
}

// Array elements have no name, so the header is empty and the line goes from its indentation
// straight to the element's value statement.
bool UnitConstructionTextFormat::Process(const Por::View::Unit& element) {
  WriteMemberLine(std::u16string(), element);
  return false;
}

void UnitConstructionTextFormat::WriteValue(const char16_t* statement,
                                            const std::u16string& value) {
  output_ += Common::FormatTwoArguments(u".{0}({1})", statement, value);
}

void UnitConstructionTextFormat::WriteTraits() {
  if (!traitsPending_ || !Por::Util::HasTraits(unit_)) return;
  traitsPending_ = false;
  BeginMembers();
  unit_.Traits().ForEach(static_cast<Por::ItemProcessor<const Por::View::Trait>&>(*this));
}

// Runs up to twice for one unit, for its traits and then for its members. Only the first call ends
// the opening line; a second break would leave a blank line, since each member line already ends
// itself.
void UnitConstructionTextFormat::BeginMembers() {
  multiLine_ = true;
  if (!lineEnded_) EndLine();
}

void UnitConstructionTextFormat::EndLine() {
  output_ += settings_->lineEnd;
  output_ += settings_->lineBreak;
  lineEnded_ = true;
}

void UnitConstructionTextFormat::WriteMemberLine(const std::u16string& header,
                                                 const Por::View::Unit& member) {
  output_ += settings_->lineStart;
  // The loop includes depth_, so members stand one step deeper than their owner. At depth 0 they
  // get one indent, and the owner's ".End()" gets none.
  for (uint32_t i = 0; i <= depth_; ++i) output_ += settings_->indent;
  output_ += header;
  // The nested writer starts with fresh flags, so a member's traits and line breaks do not disturb
  // this unit's. Its closing ".End()" is indented by depth_ + 1 steps and lines up with the start
  // of this line.
  UnitConstructionTextFormat writer(member, depth_ + 1, *settings_);
  output_ += writer.GetText();
  output_ += settings_->lineEnd;
  output_ += settings_->lineBreak;
}

}  // namespace UnitConstructorFormat

namespace Utils {

void UnitConstructionFormat::Write(const Por::View::Unit& unit, DataWriter& writer) {
  const UnitConstructorFormat::TextSettings settings = UnitConstructorFormat::DefaultTextSettings();
  UnitConstructorFormat::UnitConstructionTextFormat body(unit, 0, settings);
  // The outermost unit gets the same line start and end as a member line, but no line break after
  // it.
  const std::u16string text = settings.lineStart + body.GetText() + settings.lineEnd;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    // The low byte goes first, so "A" becomes 41 00 in hexadecimal. No byte order mark is written,
    // and a surrogate pair is stored as its two code units in turn.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  writer.WriteData(bytes);
}

}  // namespace Utils
