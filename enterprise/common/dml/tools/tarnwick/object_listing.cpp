// The object listing written to standard output.
#include "enterprise/common/dml/tools/tarnwick/object_listing.h"

#include <iostream>
#include <memory>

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
    // A formatter serves one thread at a time; deliveries come from changing threads.
    const std::unique_ptr<Common::TimeFormat> format = Common::CreateTimeFormat(0, 2);
    std::u16string text;
    format->Format(Common::DateTime::Now(), text);
    return Common::Utf16ToUtf8(text);
  }
};

// Every finished line reaches the terminal or pipe at once.
void LineEnd() { std::cout << std::endl; }

void PrintObject(const Por::View::Unit& unit, const std::string& indent) {
  Por::Util::PrintUnit(unit, indent, std::cout, true);
}

// A created or deleted block: the header, the unit, the closing element and an empty line.
void WriteEventBlock(const std::string& name, const std::string& header,
                     const Por::View::Unit& unit) {
  std::cout << header;
  LineEnd();
  PrintObject(unit, "  ");
  std::cout << "</" << name << ">";
  LineEnd();
  LineEnd();
}

}  // namespace

const EventClock& SystemClock() {
  static const LocalClock clock;
  return clock;
}

std::string FormatEventHeader(const std::string& name, const std::string& id,
                              const EventClock& clock) {
  return "<" + name + " id=\"" + id + "\" time=\"" + clock.TimeText() + "\">";
}

void ReportReader::OnObject(const Por::View::Unit& object) {
  const std::string id = Common::Utf16ToUtf8(Dml::GetObjectIdText(object));
  std::cout << "<object id=\"" << id << "\">";
  LineEnd();
  PrintObject(object, "  ");
  std::cout << "</object>";
  LineEnd();
  LineEnd();
}

void ObjectReader::OnCreated(const Por::View::Unit& object) {
  const std::string id = Common::Utf16ToUtf8(Dml::GetObjectIdText(object));
  WriteEventBlock("created", FormatEventHeader("created", id, clock_), object);
}

void ObjectReader::OnDeleted(const Por::View::Unit& key) {
  const std::string id = Common::Utf16ToUtf8(Dml::GetKeyIdText(key));
  WriteEventBlock("deleted", FormatEventHeader("deleted", id, clock_), key);
}

void ObjectReader::OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) {
  const std::string header =
      FormatEventHeader("updated", Common::Utf16ToUtf8(Dml::GetKeyIdText(key)), clock_);
  std::cout << header;
  LineEnd();
  std::cout << "  <key>";
  LineEnd();
  PrintObject(key, "    ");
  std::cout << "  </key>";
  LineEnd();
  std::cout << "  <diff>";
  LineEnd();
  PrintObject(diff, "    ");
  std::cout << "  </diff>";
  LineEnd();
  std::cout << "</updated>";
  LineEnd();
  LineEnd();
}

}  // namespace Tarnwick
