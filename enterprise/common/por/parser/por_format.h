// The interface of a unit text format and the hook that may rework each unit it reads.
#pragma once

#include <memory>

#include "core/common/noncopyable.h"
#include "enterprise/common/por/parser/data_reader.h"
#include "enterprise/common/por/parser/data_writer.h"
#include "enterprise/common/por/unit_factory.h"

namespace Utils {

// Reworks a unit that a format has just read.
class UnitPostProcessor {
 public:
  virtual ~UnitPostProcessor() = default;
  // Takes the unit (null when the text completed none) and returns the unit to hand to the
  // format's caller; `unit` may be left in place, in which case the format destroys it.
  virtual std::unique_ptr<Por::Construction::Unit> Process(
      std::unique_ptr<Por::Construction::Unit>& unit,
      const Por::Construction::UnitFactory& factory) = 0;
};

// Reads units from byte sources and writes them as bytes. One thread at a time.
class PorFormat : private Common::NonCopyable {
 public:
  virtual ~PorFormat() = default;
  // The unit that the reader's bytes describe, made with `factory`; null when they complete none.
  // Failures are thrown as Common::Error and return no unit.
  virtual std::unique_ptr<Por::Construction::Unit> Read(
      DataReader& reader, const Por::Construction::UnitFactory& factory) = 0;
  // Hands the unit's text to `writer` in one call. Failures are thrown as Common::Error.
  virtual void Write(const Por::View::Unit& unit, DataWriter& writer) = 0;
};

}  // namespace Utils
