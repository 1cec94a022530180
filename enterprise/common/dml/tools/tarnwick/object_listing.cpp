// The object listing written to standard output.
#include "enterprise/common/dml/tools/tarnwick/object_listing.h"

#include <iostream>
#include <memory>
#include <string_view>

#include "core/common/guid.h"
#include "core/common/time/date_time.h"
#include "core/common/time/time_format.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/por/unit_printer.h"

namespace Tarnwick {
namespace {

class LocalClock : public EventClock {
 public:
  std::string TimeText() const override {
    // A formatter serves one thread at a time, so each delivering thread keeps its own.
    thread_local TimeTextCache texts(Common::CreateTimeFormat(0, 2));
    return texts.Text(Common::DateTime::Now());
  }
};

// A block is built whole and handed to standard output in one piece; standard output decides
// when its lines are written (on a terminal each as it ends). A block that fails half-way is
// written as far as it got, and the failure passes on.
class Block {
 public:
  Block() : text_(Buffer()) { text_.clear(); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { std::cout.write(text_.data(), static_cast<std::streamsize>(text_.size())); }

  Block& operator<<(std::string_view text) {
    text_ += text;
    return *this;
  }
  // The unit, printed with `indent` and a line end after every node line.
  Block& Unit(const Por::View::Unit& unit, const std::string& indent) {
    Por::Util::PrintUnit(unit, indent, text_, true);
    return *this;
  }

 private:
  // Each delivering thread keeps one buffer, so a block costs no allocation of its own. Out of
  // line, so that the block holds the buffer's address instead of looking it up at every use.
  [[gnu::noinline]] static std::string& Buffer() {
    thread_local std::string buffer;
    return buffer;
  }

  std::string& text_;
};

// The id texts are plain ASCII GUID texts, made narrow at once.
std::string ObjectIdText(const Por::View::Unit& object) {
  return Common::GuidToString(Dml::GetKeyId(Dml::GetObjectKey(object)));
}
std::string KeyIdText(const Por::View::Unit& key) {
  return Common::GuidToString(Dml::GetKeyId(key));
}

// The same text in a buffer of its own, for the report's one block per object.
class IdText {
 public:
  explicit IdText(const Common::Guid& id) { Common::GuidToText(text_, id); }
  std::string_view View() const { return {text_, 36}; }

 private:
  char text_[37];
};

// Nobody reads a listing whose output has failed, so its objects are not worked on at all.
bool OutputFailed() { return std::cout.bad(); }

const std::string kIndent = "  ";
const std::string kDeepIndent = "    ";

// A created or deleted block: the header, the unit, the closing element and an empty line.
void WriteEventBlock(const std::string& name, const std::string& header,
                     const Por::View::Unit& unit) {
  Block block;
  block << header << "\n";
  block.Unit(unit, kIndent) << "</" << name << ">\n\n";
}

}  // namespace

const std::string& TimeTextCache::Text(const Common::DateTime& value) {
  if (!value.IsValid()) {
    kept_ = false;
    text_.clear();
    return text_;
  }
  const std::array<int, 6> fields = {value.GetYear(), value.GetMonth(),  value.GetDay(),
                                     value.GetHour(), value.GetMinute(), value.GetSecond()};
  if (kept_ && fields == fields_) return text_;
  std::u16string text;
  format_->Format(value, text);
  text_ = Common::Utf16ToUtf8(text);
  fields_ = fields;
  kept_ = true;
  return text_;
}

const EventClock& SystemClock() {
  static const LocalClock clock;
  return clock;
}

std::string FormatEventHeader(const std::string& name, const std::string& id,
                              const EventClock& clock) {
  return "<" + name + " id=\"" + id + "\" time=\"" + clock.TimeText() + "\">";
}

void ReportReader::OnObject(const Por::View::Unit& object) {
  if (OutputFailed()) return;
  const IdText id(Dml::GetKeyId(Dml::GetObjectKey(object)));
  Block block;
  block << "<object id=\"" << id.View() << "\">\n";
  block.Unit(object, kIndent) << "</object>\n\n";
}

void ObjectReader::OnCreated(const Por::View::Unit& object) {
  if (OutputFailed()) return;
  const std::string id = ObjectIdText(object);
  WriteEventBlock("created", FormatEventHeader("created", id, clock_), object);
}

void ObjectReader::OnDeleted(const Por::View::Unit& key) {
  if (OutputFailed()) return;
  const std::string id = KeyIdText(key);
  WriteEventBlock("deleted", FormatEventHeader("deleted", id, clock_), key);
}

void ObjectReader::OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) {
  if (OutputFailed()) return;
  const std::string header = FormatEventHeader("updated", KeyIdText(key), clock_);
  Block block;
  block << header << "\n  <key>\n";
  block.Unit(key, kDeepIndent) << "  </key>\n  <diff>\n";
  block.Unit(diff, kDeepIndent) << "  </diff>\n</updated>\n\n";
}

}  // namespace Tarnwick
