// The report scan: rows one at a time, decoded, matched and delivered.
#include "platform/storrow/report_job.h"

#include <new>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/por/unit_match.h"
#include "platform/storrow/object_record.h"
#include "platform/storrow/object_table.h"
#include "platform/storrow/store_errors.h"

namespace Storrow {
namespace {

constexpr char kSource[] = "platform/storrow/report_job";

// Ends the scan with the canceled error.
struct Canceled {};

}  // namespace

ReportJob::ReportJob(StoreDatabase& db, const Por::Construction::UnitFactory& factory,
                     const Dml::ViewSpec& query, std::shared_ptr<Dml::ReportReader> reader,
                     Async::ActionHandler& handler)
    : db_(db), factory_(factory), query_(query), reader_(std::move(reader)), handler_(handler) {}

void ReportJob::Cancel() { canceled_.store(true, std::memory_order_relaxed); }

void ReportJob::Scan() {
  const Por::View::Unit& pattern = *query_.Pattern;
  std::optional<std::u16string> type = Dml::TypePatternName(pattern);
  std::unique_ptr<ObjectCursor> cursor =
      type ? std::make_unique<ObjectCursor>(db_, Common::Utf16ToUtf8(*type))
           : std::make_unique<ObjectCursor>(db_);
  for (;;) {
    if (canceled_.load(std::memory_order_relaxed)) throw Canceled{};
    if (!cursor->Next()) return;
    // Each object lives for its own row only, so memory does not grow with the store. The index
    // only narrows the rows; the match decides, as it does for a scan.
    std::unique_ptr<Por::Construction::Unit> object = DecodeRow(*cursor, db_, factory_);
    if (!Por::Util::MatchPattern(*object, pattern)) continue;
    try {
      reader_->OnObject(*object);
    } catch (const Common::Error& error) {
      Dml::ReportCallbackError(error);  // one object's failure is traced, the next one follows
    }
  }
}

void ReportJob::Run() {
  Common::Error result = Common::NoError;
  try {
    Scan();
  } catch (const Canceled&) {
    result = Async::MakeCanceledError(Common::MakeLineTag(kSource, "Run", __LINE__));
  } catch (const Common::Error& error) {
    result = error;
  } catch (const std::bad_alloc&) {
    result = Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
  } catch (const std::exception& exception) {
    // Nothing above this worker could catch it; the handler must hear of the failure.
    result = MakeStoreError(ERROR_UNEXPECTED, Common::Msg::StorrowUnexpectedFailure,
                            {Common::Utf8ToUtf16(exception.what())},
                            Common::MakeLineTag(kSource, "Run", __LINE__));
  }
  handler_.Completed(result);
}

}  // namespace Storrow
