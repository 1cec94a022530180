// The unit printer: one node line per unit, traits strung along one line each, children one
// indentation step deeper.
#include "enterprise/common/por/unit_printer.h"

#include <cstdio>
#include <string>

#include "core/common/error.h"
#include "core/common/guid.h"
#include "core/common/utf.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {
namespace {

constexpr char kStep[] = "  ";

// UTF-8 of the text up to its first NUL unit.
std::string NarrowName(const std::u16string& text) {
  std::string out;
  Common::Utf16ToUtf8(out, text.c_str());
  return out;
}

std::u16string WideName(const NameKey& name) { return Common::Utf8ToUtf16(name.Text()); }

void EndLine(std::ostream& out, bool lineBreaks) {
  if (lineBreaks) out << std::endl;
}

std::string Hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// " (<code>) = <value>" of the scalar kinds; integers widened to 64 bits with their sign.
std::string ScalarText(bool value) { return std::string(" (b) = ") + (value ? "1" : "0"); }
std::string ScalarText(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, " (d) = %.16g", value);
  return buffer;
}
std::string Signed(const char* code, long long value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, " (%s) = %lli", code, value);
  return buffer;
}
std::string Unsigned(const char* code, unsigned long long value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, " (%s) = %llu", code, value);
  return buffer;
}
std::string ScalarText(unsigned char value) { return Signed("h", value); }
std::string ScalarText(signed char value) { return Signed("a", value); }
std::string ScalarText(unsigned short value) { return Unsigned("t", value); }
std::string ScalarText(short value) { return Signed("s", value); }
std::string ScalarText(unsigned int value) { return Unsigned("j", value); }
std::string ScalarText(int value) { return Signed("i", value); }
std::string ScalarText(unsigned long long value) { return Unsigned("y", value); }
std::string ScalarText(long long value) { return Signed("x", value); }

// " Code = <decimal> LineTag = <hex>[ Message = <text>]" of one record; null is success.
std::string RecordText(const Common::ErrorRecord* record) {
  if (record == nullptr) return " Code = 0 LineTag = 0";
  std::string text = " Code = " + std::to_string(record->code) + " LineTag = " + Hex(record->tag);
  std::string message = NarrowName(record->Message());
  if (!message.empty()) text += " Message = " + message;
  return text;
}

bool IsContainer(const View::Unit& unit) {
  ValueTypeIndex kind = GetValueTypeIndex(unit);
  return kind == ValueKind::Array || kind == ValueKind::Composite;
}

void PrintNamedUnit(const View::Unit& unit, const std::u16string& name, const std::string& indent,
                    const std::string& prefix, bool lineBreaks, std::ostream& out);

// Each trait on one line: "[", the trait's value as a node without line ends, "]".
class TraitsPrinter : public ItemProcessor<const View::Trait> {
 public:
  TraitsPrinter(const std::string& indent, std::ostream& out, bool lineBreaks)
      : indent_(indent), out_(out), lineBreaks_(lineBreaks) {}

  bool Process(const View::Trait& trait) override {
    PrintNamedUnit(trait.Value(), WideName(trait.Name()), indent_, "[", false, out_);
    if (IsContainer(trait.Value())) out_ << indent_;
    out_ << ']';
    EndLine(out_, lineBreaks_);
    return false;
  }

 private:
  const std::string& indent_;
  std::ostream& out_;
  bool lineBreaks_;
};

class CompositePrinter : public ItemProcessor<const View::Property> {
 public:
  CompositePrinter(const std::string& indent, std::ostream& out, bool lineBreaks)
      : indent_(indent), out_(out), lineBreaks_(lineBreaks) {}

  bool Process(const View::Property& property) override {
    PrintNamedUnit(property.Value(), WideName(property.Name()), indent_, "", lineBreaks_, out_);
    return false;
  }

 private:
  const std::string& indent_;
  std::ostream& out_;
  bool lineBreaks_;
};

// Elements are named by their position, from "0".
class ArrayPrinter : public ItemProcessor<const View::Unit> {
 public:
  ArrayPrinter(const std::string& indent, std::ostream& out, bool lineBreaks)
      : indent_(indent), out_(out), lineBreaks_(lineBreaks) {}

  bool Process(const View::Unit& element) override {
    std::string name = std::to_string(static_cast<unsigned long long>(index_++));
    PrintNamedUnit(element, Common::Utf8ToUtf16(name), indent_, "", lineBreaks_, out_);
    return false;
  }

 private:
  const std::string& indent_;
  uint32_t index_ = 0;
  std::ostream& out_;
  bool lineBreaks_;
};

// Prints one node: its line, the cause chain of an Error, its traits, then its children.
class ValuePrinter {
 public:
  ValuePrinter(const View::Traits* traits, std::string name, const std::string& prefix,
               const std::string& indent, bool lineBreaks, std::ostream& out)
      : traits_(traits),
        name_(std::move(name)),
        prefix_(prefix),
        indent_(indent),
        lineBreaks_(lineBreaks),
        out_(out) {}

  void Visit(const View::NilValue&) { Node(" (NIL)"); }
  template <class T>
  void Visit(const View::ScalarValue<T>& value) {
    Node(ScalarText(value.Get()));
  }
  void Visit(const View::ComplexValue<BlobValue>& value) {
    Node(" (Blob) Size = " + std::to_string(value.Get().size()));
  }
  void Visit(const View::ComplexValue<GuidValue>& value) {
    Node(" (Common::Guid) = " + Common::GuidToString(value.Get()));
  }
  void Visit(const View::ComplexValue<StringValue>& value) {
    Node(" (Common::String) = " + NarrowName(value.Get()));
  }
  void Visit(const View::ComplexValue<Common::Error>& value) {
    const Common::ErrorRecord* record = value.Get().GetRecord();
    Line(" (Common::Error)" + RecordText(record));
    std::string indent = indent_;
    for (const Common::ErrorRecord* cause = record ? record->cause : nullptr;
         cause != nullptr && cause->code != 0; cause = cause->cause) {
      indent += kStep;
      out_ << indent << "(SubError)" << RecordText(cause);
      EndLine(out_, lineBreaks_);
    }
    Traits();
  }
  void Visit(const View::ArrayValue& value) {
    Node(" (Array)");
    std::string indent = indent_ + kStep;
    ArrayPrinter printer(indent, out_, lineBreaks_);
    value.ForEach(printer);
  }
  void Visit(const View::CompositeValue& value) {
    Node(" (Composite)");
    std::string indent = indent_ + kStep;
    CompositePrinter printer(indent, out_, lineBreaks_);
    value.ForEach(printer);
  }

 private:
  void Line(const std::string& text) {
    out_ << indent_ << prefix_ << name_ << text;
    EndLine(out_, lineBreaks_);
  }
  void Traits() {
    if (traits_ == nullptr) return;
    std::string indent = indent_ + kStep;
    TraitsPrinter printer(indent, out_, lineBreaks_);
    traits_->ForEach(printer);
  }
  void Node(const std::string& text) {
    Line(text);
    Traits();
  }

  const View::Traits* traits_;
  std::string name_;
  const std::string& prefix_;
  const std::string& indent_;
  bool lineBreaks_;
  std::ostream& out_;
};

void PrintNamedUnit(const View::Unit& unit, const std::u16string& name, const std::string& indent,
                    const std::string& prefix, bool lineBreaks, std::ostream& out) {
  ValuePrinter printer(HasTraits(unit) ? &unit.Traits() : nullptr, NarrowName(name), prefix, indent,
                       lineBreaks, out);
  View::Detail::UnitVisitorAdaptor<ValuePrinter> adaptor(printer);
  unit.Accept(adaptor);
}

}  // namespace

void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& out,
               bool lineBreaks) {
  PrintNamedUnit(unit, u"Root", indent, "", lineBreaks, out);
}

}  // namespace Por::Util
