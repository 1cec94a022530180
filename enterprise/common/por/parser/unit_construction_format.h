// The unit construction text format: statements that name builder steps, read from a data
// reader into a unit, and units written back as such statements.
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/por/parser/por_format.h"

namespace Utils {

// Reads the statements of a text one after another on a chaining unit constructor and prints a
// one-line trace of them ("Interpret trace: " and an echo per statement) on standard output.
// One thread at a time; reads on different threads share standard output without a lock.
class UnitConstructionFormat : public PorFormat {
 public:
  // Takes the post-processor (may be null). Every read traces to standard output.
  explicit UnitConstructionFormat(std::unique_ptr<UnitPostProcessor> postProcessor);

  // The unit that the reader's text completes last, post-processed; null when it completes none.
  // The bytes are read as UTF-8 when they are well-formed UTF-8, else as ISO 8859-1; the trace
  // echoes the texts read in UTF-8. Errors of the reader, of the text (plain codes 1 to 10) and
  // of the unit model are thrown; the trace written so far stays without its line feed, and
  // nothing built survives.
  std::unique_ptr<Por::Construction::Unit> Read(
      DataReader& reader, const Por::Construction::UnitFactory& factory) override;
  // Renders the unit as statements, one member per line, and hands the text to `writer` as
  // UTF-16LE bytes without a byte-order mark.
  void Write(const Por::View::Unit& unit, DataWriter& writer) override;

  // What the post-processor makes of the unit (which it takes); the unit itself without one.
  std::unique_ptr<Por::Construction::Unit> PostProcess(
      std::unique_ptr<Por::Construction::Unit> unit, const Por::Construction::UnitFactory& factory);

 private:
  std::unique_ptr<UnitPostProcessor> postProcessor_;
  uint8_t trace_ = 1;
};

// The deepest nesting of open units that a text may build; deeper texts are refused with error 9
// before they can build trees too deep to walk or destroy.
inline constexpr uint32_t kMaxTextNesting = 1000;

}  // namespace Utils
