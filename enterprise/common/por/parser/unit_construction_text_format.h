// The rendering of a unit as statements of the unit construction text format, one member per
// line with indentation.
#pragma once

#include <cstdint>
#include <string>

#include "enterprise/common/por/item_processor.h"
#include "enterprise/common/por/unit_visitors.h"

namespace UnitConstructorFormat {

// The pieces of text around statements and lines.
struct TextSettings {
  std::u16string lineStart;  // at the start of the text and of every further line
  std::u16string lineEnd;    // at the end of the text and before every line break
  std::u16string indent;     // once per nesting level at the start of a member line
  std::u16string lineBreak;
  std::u16string quote;  // around names and strings
};

// The settings the program writes with: no line start or end, two blanks of indent, a line feed,
// double quotes.
TextSettings DefaultTextSettings();

// Renders one unit at one nesting depth: its value statement, its traits and members (each on a
// line of its own, rendered by a writer one level deeper) and its closing ".End()". Borrows the
// unit and the settings, which must outlive the writer. One thread at a time.
class UnitConstructionTextFormat : private Por::ItemProcessor<const Por::View::Trait>,
                                   private Por::ItemProcessor<const Por::View::Property>,
                                   private Por::ItemProcessor<const Por::View::Unit> {
 public:
  UnitConstructionTextFormat(const Por::View::Unit& unit, uint32_t depth,
                             const TextSettings& settings);

  // The rendered text (without the text's own line start and line end), rendered on the first
  // call. Errors of the unit and of the formatting pass through.
  const std::u16string& GetText();

 private:
  friend class Por::View::Detail::UnitVisitorAdaptor<UnitConstructionTextFormat>;

  void Visit(const Por::View::NilValue& value);
  void Visit(const Por::View::ScalarValue<bool>& value);
  void Visit(const Por::View::ScalarValue<unsigned char>& value);
  void Visit(const Por::View::ScalarValue<signed char>& value);
  void Visit(const Por::View::ScalarValue<unsigned short>& value);
  void Visit(const Por::View::ScalarValue<short>& value);
  void Visit(const Por::View::ScalarValue<unsigned int>& value);
  void Visit(const Por::View::ScalarValue<int>& value);
  void Visit(const Por::View::ScalarValue<unsigned long long>& value);
  void Visit(const Por::View::ScalarValue<long long>& value);
  void Visit(const Por::View::ScalarValue<double>& value);
  void Visit(const Por::View::ComplexValue<Por::BlobValue>& value);
  void Visit(const Por::View::ComplexValue<Por::GuidValue>& value);
  void Visit(const Por::View::ComplexValue<Por::StringValue>& value);
  void Visit(const Por::View::ComplexValue<Common::Error>& value);
  void Visit(const Por::View::ArrayValue& value);
  void Visit(const Por::View::CompositeValue& value);

  // A trait line, a property line and an array-element line; the writer always goes on.
  bool Process(const Por::View::Trait& trait) override;
  bool Process(const Por::View::Property& property) override;
  bool Process(const Por::View::Unit& element) override;

  // ".{0}({1})" with the statement name and the value text.
  void WriteValue(const char16_t* statement, const std::u16string& value);
  void WriteTraits();
  // Makes what follows start on a line of its own.
  void BeginMembers();
  void EndLine();
  void WriteMemberLine(const std::u16string& header, const Por::View::Unit& member);

  const Por::View::Unit& unit_;
  uint32_t depth_;
  const TextSettings* settings_;
  bool multiLine_ = false;
  bool lineEnded_ = false;
  bool traitsPending_ = true;
  std::u16string output_;
};

}  // namespace UnitConstructorFormat
