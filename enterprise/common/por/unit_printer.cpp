// The unit printer: one node line per unit, traits strung along one line each, children one
// indentation step deeper. The text is built in one string; names and values are appended to it
// directly, without a stream or a temporary per piece.
#include "enterprise/common/por/unit_printer.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/guid.h"
#include "core/common/utf.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {
namespace {

constexpr char kStep[] = "  ";
constexpr size_t kStepSize = sizeof kStep - 1;

// Appends the UTF-8 of the text up to its first NUL unit.
void AppendNarrow(std::string& out, const char16_t* text) {
  // ASCII is copied as it stands; from the first other unit on the conversion does the rest.
  // One pass, through a small buffer appended whole.
  const char16_t* p = text;
  char chunk[64];
  size_t n = 0;
  while (*p != 0 && *p < 0x80) {
    chunk[n++] = static_cast<char>(*p++);
    if (n == sizeof chunk) {
      out.append(chunk, n);
      n = 0;
    }
  }
  out.append(chunk, n);
  if (*p == 0) return;
  std::string rest;
  Common::Utf16ToUtf8(rest, p);
  out += rest;
}

// Appends a name key's text as the UTF-16 round trip of its UTF-8 shows it.
void AppendName(std::string& out, const NameKey& name) {
  const char* text = name.Text();
  const char* p = text;
  while (*p != 0 && static_cast<unsigned char>(*p) < 0x80) ++p;
  if (*p == 0) {
    out.append(text, static_cast<size_t>(p - text));
    return;
  }
  AppendNarrow(out, Common::Utf8ToUtf16(std::string_view(text)).c_str());
}

template <class T>
void AppendNumber(std::string& out, T value, int base = 10) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  out.append(buffer, result.ptr);
}

// " (<code>) = <value>" of the scalar kinds; integers widened to 64 bits with their sign.
void Signed(std::string& out, char code, long long value) {
  out += " (";
  out += code;
  out += ") = ";
  AppendNumber(out, value);
}
void Unsigned(std::string& out, char code, unsigned long long value) {
  out += " (";
  out += code;
  out += ") = ";
  AppendNumber(out, value);
}
void ScalarText(std::string& out, bool value) { out += value ? " (b) = 1" : " (b) = 0"; }
void ScalarText(std::string& out, double value) {
  char buffer[40];
  const int n = std::snprintf(buffer, sizeof buffer, " (d) = %.16g", value);
  out.append(buffer, static_cast<size_t>(n));
}
void ScalarText(std::string& out, unsigned char value) { Signed(out, 'h', value); }
void ScalarText(std::string& out, signed char value) { Signed(out, 'a', value); }
void ScalarText(std::string& out, unsigned short value) { Unsigned(out, 't', value); }
void ScalarText(std::string& out, short value) { Signed(out, 's', value); }
void ScalarText(std::string& out, unsigned int value) { Unsigned(out, 'j', value); }
void ScalarText(std::string& out, int value) { Signed(out, 'i', value); }
void ScalarText(std::string& out, unsigned long long value) { Unsigned(out, 'y', value); }
void ScalarText(std::string& out, long long value) { Signed(out, 'x', value); }

// " Code = <decimal> LineTag = <hex>[ Message = <text>]" of one record; null is success.
void RecordText(std::string& out, const Common::ErrorRecord* record) {
  if (record == nullptr) {
    out += " Code = 0 LineTag = 0";
    return;
  }
  out += " Code = ";
  AppendNumber(out, record->code);
  out += " LineTag = ";
  AppendNumber(out, static_cast<uint64_t>(record->tag), 16);
  const std::u16string message = record->Message();
  if (!message.empty() && message[0] != 0) {
    out += " Message = ";
    AppendNarrow(out, message.c_str());
  }
}

bool IsContainer(const View::Unit& unit) {
  ValueTypeIndex kind = GetValueTypeIndex(unit);
  return kind == ValueKind::Array || kind == ValueKind::Composite;
}

// What every node of one printing shares.
struct Sink {
  std::string& out;
  size_t maxIndent;  // indents stop growing at this many characters
};

// `indent` one step deeper, unless it is as deep as indents go.
std::string Deeper(const Sink& sink, const std::string& indent) {
  if (indent.size() + kStepSize > sink.maxIndent) return indent;
  return indent + kStep;
}

void EndLine(const Sink& sink, bool lineBreaks) {
  if (lineBreaks) sink.out += '\n';
}

void PrintNamedUnit(const View::Unit& unit, const NameKey* name, const char* literalName,
                    const std::string& indent, const char* prefix, bool lineBreaks,
                    const Sink& sink);

// Each trait on one line: "[", the trait's value as a node without line ends, "]".
class TraitsPrinter : public ItemProcessor<const View::Trait> {
 public:
  TraitsPrinter(const std::string& indent, const Sink& sink, bool lineBreaks)
      : indent_(indent), sink_(sink), lineBreaks_(lineBreaks) {}

  bool Process(const View::Trait& trait) override {
    PrintNamedUnit(trait.Value(), &trait.Name(), nullptr, indent_, "[", false, sink_);
    if (IsContainer(trait.Value())) sink_.out += indent_;
    sink_.out += ']';
    EndLine(sink_, lineBreaks_);
    return false;
  }

 private:
  const std::string& indent_;
  const Sink& sink_;
  bool lineBreaks_;
};

class CompositePrinter : public ItemProcessor<const View::Property> {
 public:
  CompositePrinter(const std::string& indent, const Sink& sink, bool lineBreaks)
      : indent_(indent), sink_(sink), lineBreaks_(lineBreaks) {}

  bool Process(const View::Property& property) override {
    PrintNamedUnit(property.Value(), &property.Name(), nullptr, indent_, "", lineBreaks_, sink_);
    return false;
  }

 private:
  const std::string& indent_;
  const Sink& sink_;
  bool lineBreaks_;
};

// Elements are named by their position, from "0".
class ArrayPrinter : public ItemProcessor<const View::Unit> {
 public:
  ArrayPrinter(const std::string& indent, const Sink& sink, bool lineBreaks)
      : indent_(indent), sink_(sink), lineBreaks_(lineBreaks) {}

  bool Process(const View::Unit& element) override {
    char name[24];
    *std::to_chars(name, name + sizeof name - 1, static_cast<unsigned long long>(index_++)).ptr =
        '\0';
    PrintNamedUnit(element, nullptr, name, indent_, "", lineBreaks_, sink_);
    return false;
  }

 private:
  const std::string& indent_;
  uint32_t index_ = 0;
  const Sink& sink_;
  bool lineBreaks_;
};

// Prints one node: its line, the cause chain of an Error, its traits, then its children.
class ValuePrinter {
 public:
  ValuePrinter(const View::Traits* traits, const NameKey* name, const char* literalName,
               const char* prefix, const std::string& indent, bool lineBreaks, const Sink& sink)
      : traits_(traits),
        name_(name),
        literalName_(literalName),
        prefix_(prefix),
        indent_(indent),
        lineBreaks_(lineBreaks),
        sink_(sink) {}

  void Visit(const View::NilValue&) {
    Head() += " (NIL)";
    Node();
  }
  template <class T>
  void Visit(const View::ScalarValue<T>& value) {
    ScalarText(Head(), value.Get());
    Node();
  }
  void Visit(const View::ComplexValue<BlobValue>& value) {
    AppendNumber(Head() += " (Blob) Size = ", value.Get().size());
    Node();
  }
  void Visit(const View::ComplexValue<GuidValue>& value) {
    char text[37];
    Common::GuidToText(text, value.Get());
    (Head() += " (Common::Guid) = ").append(text, 36);
    Node();
  }
  void Visit(const View::ComplexValue<StringValue>& value) {
    AppendNarrow(Head() += " (Common::String) = ", value.Get().c_str());
    Node();
  }
  void Visit(const View::ComplexValue<Common::Error>& value) {
    const Common::ErrorRecord* record = value.Get().GetRecord();
    RecordText(Head() += " (Common::Error)", record);
    EndLine(sink_, lineBreaks_);
    std::string indent = indent_;
    for (const Common::ErrorRecord* cause = record ? record->cause : nullptr;
         cause != nullptr && cause->code != 0; cause = cause->cause) {
      indent = Deeper(sink_, indent);
      sink_.out += indent;
      RecordText(sink_.out += "(SubError)", cause);
      EndLine(sink_, lineBreaks_);
    }
    Traits();
  }
  void Visit(const View::ArrayValue& value) {
    Head() += " (Array)";
    Node();
    const std::string indent = Deeper(sink_, indent_);
    ArrayPrinter printer(indent, sink_, lineBreaks_);
    value.ForEach(printer);
  }
  void Visit(const View::CompositeValue& value) {
    Head() += " (Composite)";
    Node();
    const std::string indent = Deeper(sink_, indent_);
    CompositePrinter printer(indent, sink_, lineBreaks_);
    value.ForEach(printer);
  }

 private:
  // The node line up to its name; the kind's text follows.
  std::string& Head() {
    std::string& out = sink_.out;
    out += indent_;
    out += prefix_;
    if (name_ != nullptr) {
      AppendName(out, *name_);
    } else {
      out += literalName_;
    }
    return out;
  }
  void Traits() {
    if (traits_ == nullptr) return;
    const std::string indent = Deeper(sink_, indent_);
    TraitsPrinter printer(indent, sink_, lineBreaks_);
    traits_->ForEach(printer);
  }
  void Node() {
    EndLine(sink_, lineBreaks_);
    Traits();
  }

  const View::Traits* traits_;
  const NameKey* name_;      // the node's name, or null for literalName_
  const char* literalName_;  // "Root" or an element's position
  const char* prefix_;
  const std::string& indent_;
  bool lineBreaks_;
  const Sink& sink_;
};

void PrintNamedUnit(const View::Unit& unit, const NameKey* name, const char* literalName,
                    const std::string& indent, const char* prefix, bool lineBreaks,
                    const Sink& sink) {
  ValuePrinter printer(HasTraits(unit) ? &unit.Traits() : nullptr, name, literalName, prefix,
                       indent, lineBreaks, sink);
  View::Detail::UnitVisitorAdaptor<ValuePrinter> adaptor(printer);
  unit.Accept(adaptor);
}

// Writes the text line by line, each finished line flushed when `lineBreaks` asks for it.
void WriteLines(std::ostream& out, const std::string& text, bool lineBreaks) {
  if (!lineBreaks) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
      return;
    }
    out.write(text.data() + start, static_cast<std::streamsize>(end - start));
    out << std::endl;
    start = end + 1;
  }
}

}  // namespace

void PrintUnit(const View::Unit& unit, const std::string& indent, std::string& out,
               bool lineBreaks) {
  const Sink sink{out, indent.size() + kMaxIndentSteps * kStepSize};
  PrintNamedUnit(unit, nullptr, "Root", indent, "", lineBreaks, sink);
}

void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& out,
               bool lineBreaks) {
  std::string text;
  try {
    PrintUnit(unit, indent, text, lineBreaks);
  } catch (...) {
    WriteLines(out, text, lineBreaks);
    throw;
  }
  WriteLines(out, text, lineBreaks);
}

}  // namespace Por::Util
