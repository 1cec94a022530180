// Completing the options of a query: the default result limit and the caller's entry point.
#include "enterprise/common/dml/client/request_options.h"

#include <string>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/value_accessors.h"
#include "enterprise/common/por/map_element.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/types_mismatch.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_type.h"

namespace Dml {
namespace {

// Edits the options composite of a query in place, through lookups and replacements by property
// name. The public functions check first, directly or through a helper, that the unit is a
// composite, so a wrong kind raises the type mismatch before anything is changed. New values come
// from the caller's factory.
constexpr char kSource[] = "enterprise/common/dml/client/request_options";

const Por::NameKey kLimitOptions("LimitOptions");
const Por::NameKey kEntryPoint("EntryPoint");

void RequireComposite(const Por::View::Unit& unit) {
  const Por::Util::ValueTypeIndex kind = Por::Util::GetValueTypeIndex(unit);
  if (kind != Por::Util::ValueKind::Composite) {
    Por::Util::Detail::ThrowTypeMismatch(Por::Util::ValueKind::Composite, kind);
  }
}

}  // namespace

bool HasLimitOptions(const Por::View::Unit& options) {
  RequireComposite(options);
  // Tests presence only: a String limit counts too and keeps the caller from setting a default.
  return Por::FindMapElement(&options, kLimitOptions) != nullptr;
}

Por::Construction::Unit& GetOrCreateDWordProperty(Por::Construction::Unit& options,
                                                  const Por::NameKey& name,
                                                  const Por::Construction::UnitFactory& factory) {
  RequireComposite(options);
  // An existing property is returned whatever its kind; a wrong kind shows only when the value is
  // set.
  Por::Construction::Unit* found = Por::FindMapElement(&options, name);
  if (found != nullptr) return *found;
  Por::Util::SetProperty(options, name, factory.CreateDWord(0), factory);
  // Looked up again so that the returned reference is to the unit the composite holds.
  found = Por::FindMapElement(&options, name);
  if (found == nullptr) {
    throw Por::ModuleError(Common::Error(
        Por::ErrorCodes::ElementMissing,
        Common::FormatOneArgument(Common::LookupMessage(Common::Msg::PorElementNotFound),
                                  Common::Utf8ToUtf16(name.Text())),
        Common::MakeLineTag(kSource, "GetOrCreateDWordProperty", __LINE__)));
  }
  return *found;
}

void SetLimitOptions(Por::Construction::Unit& options, uint32_t limit,
                     const Por::Construction::UnitFactory& factory) {
  DWordSetter setter(limit);
  DWordSetterAdaptor adaptor(setter);
  // Writes through the adaptor into the stored unit, so an existing DWord 10 becomes 2000 without
  // being replaced.
  GetOrCreateDWordProperty(options, kLimitOptions, factory).Accept(adaptor);
}

void SetEntryPoint(Por::Construction::Unit& options, const Core::EntryPoint& entry,
                   const Por::Construction::UnitFactory& factory) {
  RequireComposite(options);
  // Filled completely before it is attached at the end, so an exception on the way leaves the
  // options as they were.
  std::unique_ptr<Por::Construction::Unit> point = factory.CreateComposite();
  Por::Util::SetProperty(*point, Por::NameKey("ID"), factory.CreateQWord(entry.ID), factory);
  // The text ends at its first NUL; a malformed sequence still gives the converted rest.
  std::u16string file;
  (void)Common::Utf8ToUtf16(file, entry.File.c_str());
  Por::Util::SetProperty(*point, Por::NameKey("File"), factory.CreateString(file), factory);
  Por::Util::SetProperty(*point, Por::NameKey("Line"), factory.CreateDWord(entry.Line), factory);
  Por::Util::SetProperty(options, kEntryPoint, std::move(point), factory);
}

}  // namespace Dml
