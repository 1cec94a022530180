// Delivery loops that keep one failing object from stopping the others.
#include "enterprise/common/dml/safe_invoke.h"

#include "core/common/line_tag.h"
#include "core/common/trace.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/dml_errors.h"

namespace Dml {
namespace {

constexpr char kSource[] = "enterprise/common/dml/safe_invoke";

// A reply item that could not be read arrives as a null unit; it is dropped, not dereferenced.
void TraceMissingUnit(const char16_t* name, const char* function, uint32_t line) {
  Common::Trace(Common::TraceWarning,
                MakeMissingArgumentError(name, Common::MakeLineTag(kSource, function, line)));
}

}  // namespace

Common::Error GetBaseError() {
  // The tag carries the constant 28 instead of __LINE__, so it stays the same when the code above
  // it moves; GetBaseErrorTest checks that number.
  return Common::Error(ERROR_CALLBACK_EXCEPTION, "Exception from callback.",
                       Common::MakeLineTag(kSource, "GetBaseError", 28));
}

void ReportCallbackError(const Common::Error& error) {
  Common::Error base = GetBaseError();
  // The reader's error keeps its own code as the cause: a reader's 0x77 is traced as
  // ERROR_CALLBACK_EXCEPTION with 0x77 beneath it.
  base.SetCause(error);
  Common::Trace(Common::TraceDebug, base);
}

void DeliverReport(const std::vector<std::shared_ptr<const Por::View::Unit>>& objects,
                   ReportReader& reader) {
  for (const auto& object : objects) {
    if (!object) {
      TraceMissingUnit(u"object", "DeliverReport", __LINE__);
      continue;
    }
    // The try block lies inside the loop, so a caught error ends one call and not the delivery.
    try {
      reader.OnObject(*object);
    } catch (const Common::Error& error) {
      ReportCallbackError(error);
    }
  }
}

void DeliverUpdates(const std::vector<ViewManagement::ViewUpdate>& updates,
                    SubscriptionReader& reader) {
  using ViewManagement::ViewUpdate;
  for (const ViewUpdate& update : updates) {
    // Tested before the units, so an unknown Type such as 7 is passed over without a warning even
    // when its Key is null.
    if (update.Type > ViewUpdate::kDeleted) continue;
    if (!update.Key) {
      TraceMissingUnit(u"Key", "DeliverUpdates", __LINE__);
      continue;
    }
    // Created and deleted updates may come without a PackedUpdate, since their calls below read
    // just the Key.
    if (update.Type == ViewUpdate::kUpdated && !update.PackedUpdate) {
      TraceMissingUnit(u"PackedUpdate", "DeliverUpdates", __LINE__);
      continue;
    }
    try {
      switch (update.Type) {
        case ViewUpdate::kCreated:
          reader.OnCreated(*update.Key);
          break;
        case ViewUpdate::kUpdated:
          reader.OnUpdated(*update.Key, *update.PackedUpdate);
          break;
        case ViewUpdate::kDeleted:
          reader.OnDeleted(*update.Key);
          break;
      }
    } catch (const Common::Error& error) {
      ReportCallbackError(error);
    }
  }
}

}  // namespace Dml
