// The unit printer: one node line per unit, traits strung along one line each, children one
// indentation step deeper. The text is built in one string; names and values are written into
// room reserved at its end, without a stream or a temporary per piece.
#include "enterprise/common/por/unit_printer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/guid.h"
#include "core/common/utf.h"
#include "enterprise/common/por/ascii_units.h"

namespace Por::Util {
namespace {

constexpr size_t kStepSize = 2;

// Appends to a string through a stretch of room past its text, so that a piece costs a copy and
// no length check of the string's own; the string is cut back to the text when the writer ends,
// an error thrown half-way included.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {
    const size_t size = out_.size();
    out_.resize(size + kSlack);
    Point(size);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { out_.resize(Size()); }

  // Where the text goes on, with room for at least `count` bytes; Used or To says how many were
  // written.
  char* Room(size_t count) {
    if (static_cast<size_t>(end_ - at_) < count) [[unlikely]]
      Grow(count);
    return at_;
  }
  void Used(size_t count) { at_ += count; }
  size_t Size() const { return static_cast<size_t>(at_ - out_.data()); }
  // Drops the text from `size` on.
  void Cut(size_t size) { at_ = out_.data() + size; }
  // The text now ends at `end`, inside the room last handed out.
  void To(char* end) { at_ = end; }

  void Put(const char* text, size_t count) {
    std::memcpy(Room(count), text, count);
    at_ += count;
  }
  // A literal, its length known where it is written.
  template <size_t N>
  void Text(const char (&literal)[N]) {
    Put(literal, N - 1);
  }
  void Char(char c) {
    *Room(1) = c;
    ++at_;
  }
  void Append(const std::string& text) { Put(text.data(), text.size()); }

 private:
  static constexpr size_t kSlack = 512;

  void Point(size_t size) {
    at_ = out_.data() + size;
    end_ = out_.data() + out_.size();
  }
  [[gnu::noinline]] void Grow(size_t count) {
    const size_t size = Size();
    out_.resize(std::max(2 * out_.size(), size + count + kSlack));
    Point(size);
  }

  std::string& out_;
  char* at_;   // the end of the text, in out_
  char* end_;  // the end of the room
};

// Appends the UTF-8 of `text` from `p` on, up to its first NUL unit.
void AppendWide(Writer& out, const char16_t* p) {
  std::string rest;
  Common::Utf16ToUtf8(rest, p);
  out.Append(rest);
}

// Appends the UTF-8 of the `length` units at `text`, up to the first NUL unit among them (the
// unit after them is NUL). ASCII is narrowed straight into the room; from the first other unit on
// the conversion does the rest.
void AppendNarrow(Writer& out, const char16_t* text, size_t length) {
  char* room = out.Room(length);
  size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    n = NarrowAsciiPrefix(reinterpret_cast<const unsigned char*>(text), length, room);
  }
  while (n < length) {
    const char16_t c = text[n];
    if (c == 0) break;
    if (c >= 0x80) {
      out.Used(n);
      AppendWide(out, text + n);
      return;
    }
    room[n++] = static_cast<char>(c);
  }
  out.Used(n);
}

template <class T>
void AppendNumber(Writer& out, T value, int base = 10) {
  constexpr size_t kDigits = 24;
  char* room = out.Room(kDigits);
  const auto result = std::to_chars(room, room + kDigits, value, base);
  out.Used(static_cast<size_t>(result.ptr - room));
}

// " (<code>) = <value>" of the scalar kinds; integers widened to 64 bits with their sign.
template <char Code>
void Signed(Writer& out, long long value) {
  static constexpr char kHead[] = {' ', '(', Code, ')', ' ', '=', ' ', '\0'};
  out.Text(kHead);
  AppendNumber(out, value);
}
template <char Code>
void Unsigned(Writer& out, unsigned long long value) {
  static constexpr char kHead[] = {' ', '(', Code, ')', ' ', '=', ' ', '\0'};
  out.Text(kHead);
  AppendNumber(out, value);
}
void ScalarText(Writer& out, bool value) {
  if (value) {
    out.Text(" (b) = 1");
  } else {
    out.Text(" (b) = 0");
  }
}
void ScalarText(Writer& out, double value) {
  constexpr size_t kRoom = 40;
  char* room = out.Room(kRoom);
  const int n = std::snprintf(room, kRoom, " (d) = %.16g", value);
  out.Used(static_cast<size_t>(n));
}
void ScalarText(Writer& out, unsigned char value) { Signed<'h'>(out, value); }
void ScalarText(Writer& out, signed char value) { Signed<'a'>(out, value); }
void ScalarText(Writer& out, unsigned short value) { Unsigned<'t'>(out, value); }
void ScalarText(Writer& out, short value) { Signed<'s'>(out, value); }
void ScalarText(Writer& out, unsigned int value) { Unsigned<'j'>(out, value); }
void ScalarText(Writer& out, int value) { Signed<'i'>(out, value); }
void ScalarText(Writer& out, unsigned long long value) { Unsigned<'y'>(out, value); }
void ScalarText(Writer& out, long long value) { Signed<'x'>(out, value); }

// " Code = <decimal> LineTag = <hex>[ Message = <text>]" of one record; null is success.
void RecordText(Writer& out, const Common::ErrorRecord* record) {
  if (record == nullptr) {
    out.Text(" Code = 0 LineTag = 0");
    return;
  }
  out.Text(" Code = ");
  AppendNumber(out, record->code);
  out.Text(" LineTag = ");
  AppendNumber(out, static_cast<uint64_t>(record->tag), 16);
  const std::u16string message = record->Message();
  if (!message.empty() && message[0] != 0) {
    out.Text(" Message = ");
    AppendNarrow(out, message.c_str(), message.size());
  }
}

// One printer walks the whole tree, itself the reader of every node and the processor of every
// property, element and trait, so a node costs no objects of its own. A node line is its indent
// (the caller's indent and two spaces a step), "[" for a trait, the name and the kind's text; the
// node's traits follow one step deeper, then its children. The line up to the kind is written
// before the node's value is visited; a leaf's line end and traits after the visit, a
// container's by its visit, before its children.
class Printer final : public View::UnitReader,
                      public ItemProcessor<const View::Property>,
                      public ItemProcessor<const View::Unit>,
                      public ItemProcessor<const View::Trait> {
 public:
  Printer(std::string& out, const std::string& indent) : out_(out), base_(indent.size()) {
    // A short indent and its steps are prepared on the stack, a long one on the heap.
    const size_t length = base_ + kStepSize * kMaxIndentSteps;
    if (length > sizeof shortIndent_) {
      longIndent_.resize(length);
      indent_ = longIndent_.data();
    } else {
      std::memset(shortIndent_, ' ', sizeof shortIndent_);
    }
    std::memcpy(indent_, indent.data(), base_);
    std::memset(indent_ + base_, ' ', kStepSize * kMaxIndentSteps);
  }

  // Prints `unit` as "Root". On an error the text printed so far stays, but for the line of a
  // node whose value could not be visited.
  void Root(const View::Unit& unit, bool lineBreaks) {
    try {
      head_ = out_.Size();
      Indent(0);
      out_.Text("Root");
      Print(unit, 0, lineBreaks);
    } catch (...) {
      if (head_ != kNoHead) out_.Cut(head_);
      throw;
    }
  }

  bool Process(const View::Property& property) override {
    head_ = out_.Size();
    char* at = Indent(steps_);
    AppendName(out_, at, property.Name());
    Print(property.Value(), steps_, lineBreaks_);
    return false;
  }
  // Elements are named by their position, from "0".
  bool Process(const View::Unit& element) override {
    head_ = out_.Size();
    char* at = Indent(steps_);
    out_.To(std::to_chars(at, at + kDigits, index_++).ptr);
    Print(element, steps_, lineBreaks_);
    return false;
  }
  // Each trait on one line: "[", the trait's value as a node without line ends, "]".
  bool Process(const View::Trait& trait) override {
    head_ = out_.Size();
    char* at = Indent(steps_);
    *at++ = '[';
    AppendName(out_, at, trait.Name());
    if (Print(trait.Value(), steps_, false)) Indent(steps_);
    out_.Char(']');
    if (lineBreaks_) out_.Char('\n');
    return false;
  }

  void Visit(const View::NilValue&) override { out_.Text(" (NIL)"); }
  void Visit(const View::ScalarValue<bool>& value) override { ScalarText(out_, value.Get()); }
  void Visit(const View::ScalarValue<unsigned char>& value) override {
    ScalarText(out_, value.Get());
  }
  void Visit(const View::ScalarValue<signed char>& value) override {
    ScalarText(out_, value.Get());
  }
  void Visit(const View::ScalarValue<unsigned short>& value) override {
    ScalarText(out_, value.Get());
  }
  void Visit(const View::ScalarValue<short>& value) override { ScalarText(out_, value.Get()); }
  void Visit(const View::ScalarValue<unsigned int>& value) override {
    ScalarText(out_, value.Get());
  }
  void Visit(const View::ScalarValue<int>& value) override { ScalarText(out_, value.Get()); }
  void Visit(const View::ScalarValue<unsigned long long>& value) override {
    ScalarText(out_, value.Get());
  }
  void Visit(const View::ScalarValue<long long>& value) override { ScalarText(out_, value.Get()); }
  void Visit(const View::ScalarValue<double>& value) override { ScalarText(out_, value.Get()); }
  void Visit(const View::ComplexValue<BlobValue>& value) override {
    out_.Text(" (Blob) Size = ");
    AppendNumber(out_, value.Get().size());
  }
  void Visit(const View::ComplexValue<GuidValue>& value) override {
    static constexpr char kHead[] = " (Common::Guid) = ";
    char* at = out_.Room(sizeof kHead + 37);
    std::memcpy(at, kHead, sizeof kHead - 1);
    Common::GuidToText(at + sizeof kHead - 1, value.Get());
    out_.Used(sizeof kHead - 1 + 36);
  }
  void Visit(const View::ComplexValue<StringValue>& value) override {
    out_.Text(" (Common::String) = ");
    const StringValue& text = value.Get();
    AppendNarrow(out_, text.c_str(), text.size());
  }
  // The cause chain follows the record, each cause on a line of its own, one step deeper.
  void Visit(const View::ComplexValue<Common::Error>& value) override {
    const Common::ErrorRecord* record = value.Get().GetRecord();
    out_.Text(" (Common::Error)");
    RecordText(out_, record);
    uint32_t steps = node_.steps;
    for (const Common::ErrorRecord* cause = record ? record->cause : nullptr;
         cause != nullptr && cause->code != 0; cause = cause->cause) {
      if (node_.lineBreaks) out_.Char('\n');
      steps = Deeper(steps);
      Indent(steps);
      out_.Text("(SubError)");
      RecordText(out_, cause);
    }
  }
  void Visit(const View::ArrayValue& value) override {
    head_ = kNoHead;
    const Node node = node_;
    out_.Text(" (Array)");
    Finish(node);
    const Context outer = Enter(node);
    const uint64_t index = index_;
    index_ = 0;
    value.ForEach(static_cast<ItemProcessor<const View::Unit>&>(*this));
    index_ = index;
    Leave(outer);
    container_ = true;
  }
  void Visit(const View::CompositeValue& value) override {
    head_ = kNoHead;
    const Node node = node_;
    out_.Text(" (Composite)");
    Finish(node);
    const Context outer = Enter(node);
    value.ForEach(static_cast<ItemProcessor<const View::Property>&>(*this));
    Leave(outer);
    container_ = true;
  }

 private:
  static constexpr size_t kDigits = 24;
  static constexpr size_t kNameRoom = 64;
  static constexpr size_t kNoHead = ~size_t{0};

  // The node whose value is being visited.
  struct Node {
    const View::Unit* unit;
    uint32_t steps;  // indent steps below the caller's indent
    bool lineBreaks;
  };
  // The setting of the children or traits being printed.
  struct Context {
    uint32_t steps;
    bool lineBreaks;
  };

  // Visits the node whose line has been written up to its kind; true when it was an array or a
  // composite.
  bool Print(const View::Unit& unit, uint32_t steps, bool lineBreaks) {
    node_ = Node{&unit, steps, lineBreaks};
    container_ = false;
    unit.Accept(*this);
    head_ = kNoHead;
    if (container_) return true;
    Finish(Node{&unit, steps, lineBreaks});
    return false;
  }

  // The node line's end and the node's traits.
  void Finish(const Node& node) {
    if (node.lineBreaks) out_.Char('\n');
    const Context outer = Enter(node);
    node.unit->Traits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(*this));
    Leave(outer);
  }

  // The setting of the node's children and traits, one step deeper; hands back the one before.
  Context Enter(const Node& node) {
    const Context outer{steps_, lineBreaks_};
    steps_ = Deeper(node.steps);
    lineBreaks_ = node.lineBreaks;
    return outer;
  }
  void Leave(const Context& outer) {
    steps_ = outer.steps;
    lineBreaks_ = outer.lineBreaks;
  }

  static uint32_t Deeper(uint32_t steps) { return steps < kMaxIndentSteps ? steps + 1 : steps; }

  // Writes the indent of `steps` and hands back where the text goes on, with room for a "[" and
  // a name's first chunk or an element's position.
  char* Indent(uint32_t steps) {
    const size_t length = base_ + kStepSize * steps;
    char* at = out_.Room(length + 1 + kNameRoom);
    // A short indent goes as its whole buffer, a copy of a size known here; the bytes past the
    // indent are room that the line overwrites.
    static_assert(sizeof shortIndent_ <= 1 + kNameRoom);
    if (indent_ == shortIndent_) {
      std::memcpy(at, shortIndent_, sizeof shortIndent_);
    } else {
      std::memcpy(at, indent_, length);
    }
    out_.Used(length);
    return at + length;
  }

  // Appends a name key's text, `at` being where the text goes on with kNameRoom bytes of room:
  // ASCII as it stands, copied in the pass that looks at it; other text as the UTF-16 round trip
  // of its UTF-8 shows it.
  static void AppendName(Writer& out, char* at, const NameKey& name) {
    const char* text = name.Text();
    for (;;) {
      for (size_t n = 0; n < kNameRoom; ++n) {
        const char c = text[n];
        if (c == 0) {
          out.To(at + n);
          return;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
          // The ASCII before the chunk is in; this chunk is converted whole.
          out.To(at);
          const std::u16string wide = Common::Utf8ToUtf16(std::string_view(text));
          AppendNarrow(out, wide.c_str(), wide.size());
          return;
        }
        at[n] = c;
      }
      out.To(at + kNameRoom);
      text += kNameRoom;
      at = out.Room(kNameRoom);
    }
  }

  Writer out_;
  const size_t base_;  // the caller's indent's length
  // The caller's indent and every step an indent may take, in shortIndent_ or longIndent_.
  char shortIndent_[64];
  std::string longIndent_;
  char* indent_ = shortIndent_;
  Node node_{};
  uint32_t steps_ = 0;      // the indent steps of the children or traits being printed
  bool lineBreaks_ = true;  // whether the children or traits being printed end their lines
  uint64_t index_ = 0;      // the position of the next element of the array being printed
  bool container_ = false;  // whether the node visited last was an array or a composite
  size_t head_ = kNoHead;   // where the line of the node being visited starts, until its visit
                            // is under way
};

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
  Printer(out, indent).Root(unit, lineBreaks);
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
