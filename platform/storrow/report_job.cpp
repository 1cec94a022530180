// The report scan: rows one at a time, decoded, matched and delivered.
#include "platform/storrow/report_job.h"

#include <sqlite3.h>

#include <new>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/dml/type_query.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/delivery_line.h"
#include "platform/storrow/object_record.h"
#include "platform/storrow/object_table.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_schema.h"
#include "platform/storrow/store_subscription.h"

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
  DeliveryLine line([this](const uint8_t* data, size_t size,
                           int64_t row) { return DecodeObject(data, size, row, db_, factory_); },
                    pattern, *reader_, canceled_);
  // What ends the scan early still lets the objects before it be delivered; a failure among
  // those comes first, as it would have ended the scan sooner.
  std::exception_ptr ended;
  try {
    for (;;) {
      if (canceled_.load(std::memory_order_relaxed)) throw Canceled{};
      if (!cursor->Next()) break;
      line.Tick();
      // Each object lives until it is matched and delivered, so memory does not grow with the
      // store.
      line.PutRow(cursor->Data(), cursor->Size(), cursor->RowId());
    }
  } catch (...) {
    ended = std::current_exception();
  }
  line.Finish();
  if (ended) std::rethrow_exception(ended);
  // A cancel that came while the last objects were delivered still ends the report canceled.
  if (canceled_.load(std::memory_order_relaxed)) throw Canceled{};
}

template <class F>
Common::Error ReportJob::Outcome(F&& work) {
  try {
    work();
  } catch (const Canceled&) {
    return Async::MakeCanceledError(Common::MakeLineTag(kSource, "Run", __LINE__));
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
  } catch (const std::exception& exception) {
    // Nothing above this worker could catch it; the handler must hear of the failure.
    return MakeStoreError(ERROR_UNEXPECTED, Common::Msg::StorrowUnexpectedFailure,
                          {Common::Utf8ToUtf16(exception.what())},
                          Common::MakeLineTag(kSource, "Run", __LINE__));
  }
  return Common::NoError;
}

void ReportJob::Run() {
  handler_.Completed(Outcome([this] { Scan(); }));
}

void SubscribeJob::Run() {
  std::unique_ptr<StoreSubscription> made;
  Common::Error result = Outcome([&] {
    if (canceled_.load(std::memory_order_relaxed)) throw Canceled{};
    made = std::make_unique<StoreSubscription>(db_.Location(), query_, factory_);
    // The position and the rows come from one snapshot of the store.
    db_.Execute(Sql::kBeginRead, Common::MakeLineTag(kSource, "SubscribeJob", __LINE__));
    struct EndRead {
      StoreDatabase& db;
      ~EndRead() { sqlite3_exec(db.Handle(), Sql::kCommit, nullptr, nullptr, nullptr); }
    } endRead{db_};
    int64_t position = LastChange(db_);
    Scan();
    made->Start(position);
  });
  if (result.GetCode() == 0) {
    holder_ = std::move(made);
  } else {
    made.reset();  // ends its registration before the caller hears of the failure
  }
  handler_.Completed(result);
}

}  // namespace Storrow
