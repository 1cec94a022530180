// The query of the command: from an object type, from pattern and options texts, or from pattern
// and options files in the unit construction text format.
#pragma once

#include <memory>
#include <string>

#include "enterprise/common/dml/tools/tarnwick/arguments.h"
#include "enterprise/common/por/parser/data_reader.h"
#include "enterprise/common/por/unit_factory.h"
#include "xidl/view_spec.h"

namespace Tarnwick {

// The query that the parsed command line names, its units made with an in-memory factory of its
// own. Options are read before the pattern, from the options text or the options file, whichever
// was given, whatever the form of the pattern. Every text read prints its trace line on standard
// output. Errors of the readers and the text format are thrown. Main thread.
Dml::ViewSpec BuildQueryUnit(const Arguments& arguments);

// A query from a pattern text and an options text (options first); an empty text gives a null
// unit.
Dml::ViewSpec ParsePatternText(const std::u16string& pattern, const std::u16string& options,
                               const Por::Construction::UnitFactory& factory);
// A query from a pattern file and an options file (options first); an empty name gives a null
// unit.
Dml::ViewSpec ParsePatternFile(const std::u16string& patternFile, const std::u16string& optionsFile,
                               const Por::Construction::UnitFactory& factory);

// The unit of a text or of a file; null for an empty text or name, which reads nothing.
std::unique_ptr<Por::Construction::Unit> ParseUnitText(
    const std::u16string& text, const Por::Construction::UnitFactory& factory);
std::unique_ptr<Por::Construction::Unit> ParseUnitFile(
    const std::u16string& fileName, const Por::Construction::UnitFactory& factory);
// The unit that the reader's text completes, read with the unit construction text format.
std::unique_ptr<Por::Construction::Unit> ParseUnit(Utils::DataReader& reader,
                                                   const Por::Construction::UnitFactory& factory);

}  // namespace Tarnwick
