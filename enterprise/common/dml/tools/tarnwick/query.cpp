// The query of the command.
#include "enterprise/common/dml/tools/tarnwick/query.h"

#include "core/common/utf.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/parser/file_io.h"
#include "enterprise/common/por/parser/unit_construction_format.h"

namespace Tarnwick {
namespace {

// Turns the parsed command line into a query of a pattern unit and an options unit. BuildQueryUnit
// takes the first source that is set, in the order object type, pattern text, pattern file, and
// pairs it with options from a text or a file. The text and file helpers differ only in the reader
// they open, and both end in ParseUnit. MakeQuery moves the finished units into the query, where a
// null unit stands for a part that was not given.
Dml::ViewSpec MakeQuery(std::unique_ptr<Por::Construction::Unit> pattern,
                        std::unique_ptr<Por::Construction::Unit> options) {
  Dml::ViewSpec query;
  query.Pattern = std::move(pattern);
  query.Options = std::move(options);
  return query;
}

}  // namespace

Dml::ViewSpec BuildQueryUnit(const Arguments& arguments) {
  const std::unique_ptr<Por::Construction::InMemoryUnitFactory> factory =
      Por::Construction::CreateInMemoryUnitFactory();
  if (!arguments.object_type.empty()) {
    // Returns before any other argument is looked at, so options given along with a type have no
    // effect.
    return Dml::MakeTypeQuery(Common::Utf8ToUtf16(arguments.object_type), *factory);
  }
  const std::u16string options = Common::Utf8ToUtf16(arguments.options);
  const std::u16string optionsFile = Common::Utf8ToUtf16(arguments.options_file);
  if (!arguments.pattern.empty()) {
    const std::u16string pattern = Common::Utf8ToUtf16(arguments.pattern);
    // Once an options file is named, the options text is not consulted in this branch.
    if (optionsFile.empty()) return ParsePatternText(pattern, options, *factory);
    // "pattern P options_file F": the options come from the file, still before the pattern.
    std::unique_ptr<Por::Construction::Unit> optionsUnit = ParseUnitFile(optionsFile, *factory);
    return MakeQuery(ParseUnitText(pattern, *factory), std::move(optionsUnit));
  }
  const std::u16string patternFile = Common::Utf8ToUtf16(arguments.pattern_file);
  // Also the end of the road when nothing was given: both names are empty, and the query comes
  // back with two null units and no error.
  if (options.empty()) return ParsePatternFile(patternFile, optionsFile, *factory);
  // "pattern_file F options O": the options come from the text, still before the pattern.
  std::unique_ptr<Por::Construction::Unit> optionsUnit = ParseUnitText(options, *factory);
  return MakeQuery(ParseUnitFile(patternFile, *factory), std::move(optionsUnit));
}

Dml::ViewSpec ParsePatternText(const std::u16string& pattern, const std::u16string& options,
                               const Por::Construction::UnitFactory& factory) {
  // Kept in a local of its own because C++ leaves the evaluation order of function arguments open;
  // with both parses inside the MakeQuery call, the pattern could be read first.
  std::unique_ptr<Por::Construction::Unit> optionsUnit = ParseUnitText(options, factory);
  return MakeQuery(ParseUnitText(pattern, factory), std::move(optionsUnit));
}

Dml::ViewSpec ParsePatternFile(const std::u16string& patternFile, const std::u16string& optionsFile,
                               const Por::Construction::UnitFactory& factory) {
  std::unique_ptr<Por::Construction::Unit> optionsUnit = ParseUnitFile(optionsFile, factory);
  return MakeQuery(ParseUnitFile(patternFile, factory), std::move(optionsUnit));
}

std::unique_ptr<Por::Construction::Unit> ParseUnitText(
    const std::u16string& text, const Por::Construction::UnitFactory& factory) {
  if (text.empty()) return nullptr;
  Utils::InMemoryDataReader reader(text);
  return ParseUnit(reader, factory);
}

std::unique_ptr<Por::Construction::Unit> ParseUnitFile(
    const std::u16string& fileName, const Por::Construction::UnitFactory& factory) {
  if (fileName.empty()) return nullptr;
  Utils::FileReader reader(fileName);
  return ParseUnit(reader, factory);
}

std::unique_ptr<Por::Construction::Unit> ParseUnit(Utils::DataReader& reader,
                                                   const Por::Construction::UnitFactory& factory) {
  // A new format for each unit, so no parsing state passes from the options to the pattern.
  Utils::UnitConstructionFormat format(nullptr);
  return format.Read(reader, factory);
}

}  // namespace Tarnwick
