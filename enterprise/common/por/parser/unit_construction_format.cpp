// The unit construction text format: the statement table and the reading of a text.
#include "enterprise/common/por/parser/unit_construction_format.h"

#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/por/parser/input_text.h"
#include "enterprise/common/por/parser/unit_construction_parser.h"
#include "enterprise/common/por/parser/unit_constructor.h"

namespace Utils {
namespace {

using Por::Util::UnitConstructor;

constexpr char kSource[] = "enterprise/common/por/parser/unit_construction_format";
// A fixed text rather than a catalogue message. The name goes in as it was read, so "..Nil()"
// gives "Statement '.Nil' is unknown."
constexpr char16_t kUnknownStatementText[] = u"Statement '{0}' is unknown.";
constexpr unsigned kTooDeep = 9;

using StatementHandler = UnitConstructor (*)(ArgumentReader& reader, UnitConstructor constructor,
                                             std::ostream& trace);

// What a statement does to the nesting of open units.
enum class Nesting { kOpen, kValue, kClose };

// A row of the statement table. Composite and Array count as kValue, since they give the open unit
// its value just as DWord does; Property and Trait open a unit that still waits for one.
struct Statement {
  StatementHandler handler;
  Nesting nesting;
};

// Writes the argument between double quotes whatever quotes the text used, and escapes nothing in
// it. The flush puts the echo out before the building step that follows, so a step that throws
// leaves its own statement as the last one in the trace.
void EchoQuoted(std::ostream& trace, const char* statement, const std::u16string& argument) {
  trace << '.' << statement << "(\"" << EchoText(argument) << "\")" << std::flush;
}

// A NUL would cut the name short where names are NUL-terminated, so that it names (and
// overwrites) another member.
Por::NameKey CheckedName(const std::u16string& name) {
  if (name.find(u'\0') != std::u16string::npos) {
    std::u16string shown;
    for (char16_t c : name) {
      if (c == u'\0') {
        shown += u"\\0";
      } else {
        shown += c;
      }
    }
    throw Common::Error(
        ParseErrors::kNameHoldsNul,
        Common::FormatOneArgument(Common::LookupMessage(Common::Msg::ParserNameHoldsNul), shown),
        Common::MakeLineTag(kSource, "Read", __LINE__));
  }
  return Por::NameKey(name.c_str());
}

void Echo(std::ostream& trace, const char* text) { trace << text << std::flush; }

UnitConstructor Composite(ArgumentReader&, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".Composite()");
  return c.Composite();
}

UnitConstructor Array(ArgumentReader&, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".Array()");
  return c.Array();
}

UnitConstructor End(ArgumentReader&, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".End()");
  return c.End();
}

UnitConstructor Nil(ArgumentReader&, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".Nil()");
  return c.Nil();
}

// Takes the name first, so a name without its closing quote fails before anything is echoed. The
// check follows the echo, so a refused name still shows in the trace.
UnitConstructor Property(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  const std::u16string name = reader.TakeString();
  EchoQuoted(trace, "Property", name);
  return c.Property(CheckedName(name));
}

UnitConstructor Trait(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  const std::u16string name = reader.TakeString();
  EchoQuoted(trace, "Trait", name);
  return c.Trait(CheckedName(name));
}

UnitConstructor String(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  const std::u16string value = reader.TakeString();
  EchoQuoted(trace, "String", value);
  return c.String(value);
}

// Echoes before it reads the argument, as do Boolean and the numbers of 8 and 16 bits. The echo
// therefore has a placeholder instead of the value, and it stays in the trace when the argument is
// malformed.
UnitConstructor Guid(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".Guid('undefined')");
  return c.Guid(reader.TakeGuid());
}

UnitConstructor Boolean(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".Boolean('undefined')");
  const std::optional<std::u16string> word = reader.TakeWord();
  // No argument gives false, as does the exact word false; any other word gives true, so 0, False
  // and the empty word are all true.
  return c.Boolean(word && *word != u"false");
}

UnitConstructor Byte(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".Byte('undefined')");
  // The cast keeps the low 8 bits instead of refusing larger numbers: 256 becomes 0.
  return c.Byte(static_cast<unsigned char>(reader.TakeQwordValue()));
}

UnitConstructor SByte(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".SByte('undefined')");
  return c.SByte(static_cast<signed char>(reader.TakeSQwordValue()));
}

UnitConstructor Word(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".Word('undefined')");
  return c.Word(static_cast<unsigned short>(reader.TakeQwordValue()));
}

UnitConstructor SWord(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  Echo(trace, ".SWord('undefined')");
  return c.SWord(static_cast<short>(reader.TakeSQwordValue()));
}

// The four wide kinds echo their value after reading it, with the format's own spellings.
UnitConstructor DWord(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  // An empty argument list is settled here as 0 without a conversion. Its echo is spelled DWord
  // where the one below is spelled Dword, and the tests compare both.
  if (!reader.HasArgument()) {
    Echo(trace, ".DWord(0)");
    return c.DWord(0);
  }
  const auto value = static_cast<unsigned int>(reader.TakeQwordValue());
  trace << ".Dword(" << value << ')' << std::flush;
  return c.DWord(value);
}

UnitConstructor SDWord(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  if (!reader.HasArgument()) {
    Echo(trace, ".SDWord(0)");
    return c.SDWord(0);
  }
  // Cuts to 32 bits as unsigned and then takes them as signed, so 4294967295 becomes -1.
  const auto value = static_cast<int>(static_cast<unsigned int>(reader.TakeSQwordValue()));
  trace << ".SDword(" << value << ')' << std::flush;
  return c.SDWord(value);
}

UnitConstructor QWord(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  if (!reader.HasArgument()) {
    Echo(trace, ".QWord(0)");
    return c.QWord(0);
  }
  const unsigned long long value = reader.TakeQwordValue();
  trace << ".QWord(" << value << ')' << std::flush;
  return c.QWord(value);
}

UnitConstructor SQWord(ArgumentReader& reader, UnitConstructor c, std::ostream& trace) {
  if (!reader.HasArgument()) {
    Echo(trace, ".SQWord(0)");
    return c.SQWord(0);
  }
  const auto value = static_cast<long long>(reader.TakeSQwordValue());
  trace << ".SQWord(" << value << ')' << std::flush;
  return c.SQWord(value);
}

// Made before main and only read afterwards.
const std::map<std::u16string, Statement> StatementTable = {
    {u"Composite", {Composite, Nesting::kValue}},
    {u"Property", {Property, Nesting::kOpen}},
    {u"Trait", {Trait, Nesting::kOpen}},
    {u"Guid", {Guid, Nesting::kValue}},
    {u"String", {String, Nesting::kValue}},
    {u"End", {End, Nesting::kClose}},
    {u"Nil", {Nil, Nesting::kValue}},
    {u"Boolean", {Boolean, Nesting::kValue}},
    {u"Array", {Array, Nesting::kValue}},
    {u"DWord", {DWord, Nesting::kValue}},
    {u"SDWord", {SDWord, Nesting::kValue}},
    {u"QWord", {QWord, Nesting::kValue}},
    {u"SQWord", {SQWord, Nesting::kValue}},
    {u"SWord", {SWord, Nesting::kValue}},
    {u"Word", {Word, Nesting::kValue}},
    {u"SByte", {SByte, Nesting::kValue}},
    {u"Byte", {Byte, Nesting::kValue}},
};

// Where the trace goes when tracing is off: everything written to it is dropped.
std::ostream DiscardingStream(nullptr);

const Statement& GetStatement(const std::u16string& name) {
  const auto found = StatementTable.find(name);
  if (found == StatementTable.end()) {
    // The tag carries the fixed number 86 instead of __LINE__, so it stays the same when code
    // moves; the tests expect it.
    throw Common::Error(ParseErrors::kUnknownStatement,
                        Common::FormatOneArgument(kUnknownStatementText, name),
                        Common::MakeLineTag(kSource, "GetStatement", 86));
  }
  return found->second;
}

// An upper bound of the units that the accumulator holds open: one slot per open unit, filled
// once the unit has its value. A value in a filled slot opens an element, End closes the top
// slot, and closing the outermost unit opens a fresh one. Where the accumulator merges or
// replaces instead, the bound only grows, so it never falls below the real nesting.
class NestingBound {
 public:
  // Read calls this before the statement's handler, so a text that is too deep fails before the
  // builder takes the step. For ".Array().Nil().End().End()", Array fills the first slot, Nil
  // pushes a second one already filled, the first End pops that, and the last End empties the
  // list, which then gets a fresh open slot.
  void Apply(Nesting nesting) {
    switch (nesting) {
      case Nesting::kOpen:
        Push(false);
        break;
      case Nesting::kValue:
        // back() needs a slot to be there; the start value and the refill on kClose keep the list
        // from being empty here.
        if (!filled_.back()) {
          filled_.back() = true;
        } else {
          Push(true);
        }
        break;
      case Nesting::kClose:
        filled_.pop_back();
        if (filled_.empty()) filled_.push_back(false);
        break;
    }
  }

 private:
  void Push(bool filled) {
    // The test comes before the push and lets it through at 1000 slots, so up to 1001 are held:
    // the outermost unit and 1000 levels inside it.
    if (filled_.size() > kMaxTextNesting) {
      throw Common::Error(
          kTooDeep,
          Common::FormatOneArgument(Common::LookupMessage(Common::Msg::ParserNestingTooDeep),
                                    Common::Widen(std::to_string(kMaxTextNesting))),
          Common::MakeLineTag(kSource, "Read", __LINE__));
    }
    filled_.push_back(filled);
  }

  std::vector<bool> filled_{false};
};

}  // namespace

UnitConstructionFormat::UnitConstructionFormat(std::unique_ptr<UnitPostProcessor> postProcessor)
    : postProcessor_(std::move(postProcessor)) {}

// Runs one statement per round until the input ends. "  .DWord(0x20)" goes like this: skip the
// blanks, skip the dot, take "DWord" up to the parenthesis, skip that, let the handler read 0x20,
// skip the closing character.
std::unique_ptr<Por::Construction::Unit> UnitConstructionFormat::Read(
    DataReader& reader, const Por::Construction::UnitFactory& factory) {
  std::vector<uint8_t> bytes;
  // Runs before the first trace output, so a reader that fails leaves standard output untouched.
  reader.ReadData(bytes);
  const std::u16string text = DecodeInputText(bytes);
  // The cursor works on pointers into `text`, which therefore has to outlive it and stay
  // unchanged.
  InputCursor cursor(text.data(), text.data() + text.size());
  std::ostream& trace = trace_ ? std::cout : DiscardingStream;
  UnitConstructor constructor = Por::Util::CreateUnitConstructor(factory);
  NestingBound nesting;

  trace << "Interpret trace: " << std::flush;
  for (;;) {
    cursor.SkipWhitespace();
    if (cursor.AtEnd()) break;
    // The dot is optional, and one at most is dropped; a second one becomes part of the name.
    if (cursor.GetInput() == u'.') cursor.Skip();
    const char16_t* open = cursor.GetNext([](char16_t c) { return c == u'('; });
    const std::u16string name(cursor.Position(), open);
    cursor.MoveTo(open);
    const Statement& statement = GetStatement(name);
    cursor.Skip();
    nesting.Apply(statement.nesting);
    ArgumentReader arguments(cursor);
    // The handler gets the constructor of the previous statement and returns the one that the next
    // statement goes on from.
    constructor = statement.handler(arguments, constructor, trace);
    // The statement's closing ")", not looked at.
    cursor.Skip();
  }
  trace << '\n' << std::flush;
  // GetUnit may give null here, and the post-processor is called with that null as well.
  return PostProcess(constructor.GetUnit(), factory);
}

std::unique_ptr<Por::Construction::Unit> UnitConstructionFormat::PostProcess(
    std::unique_ptr<Por::Construction::Unit> unit, const Por::Construction::UnitFactory& factory) {
  if (!postProcessor_) return unit;
  // A unit that Process leaves in place is destroyed with `unit` here.
  return postProcessor_->Process(unit, factory);
}

}  // namespace Utils
