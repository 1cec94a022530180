// Static reports on the calling thread.
#include "platform/viewhost/store_reports.h"

#include <atomic>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/action.h"
#include "platform/storrow/report_job.h"
#include "platform/storrow/store_errors.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/store_reports";

// Hands each object on and stops the report once `stop` says so; the report sees it before its
// next row.
class StoppingReader : public Dml::ReportReader {
 public:
  StoppingReader(Dml::ReportReader& reader, const std::function<bool()>& stop)
      : reader_(reader), stop_(stop) {}
  void OnObject(const Por::View::Unit& object) override {
    reader_.OnObject(object);
    if (job_ && stop_()) job_->Cancel();
  }
  Storrow::ReportJob* job_ = nullptr;  // set before the report runs

 private:
  Dml::ReportReader& reader_;
  const std::function<bool()>& stop_;
};

// The report's result; it completes on this thread, before Run returns.
class ResultHandler : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override { result_ = result; }
  Common::Error result_;
};

}  // namespace

StoreReports::StoreReports(std::string location, const Por::Construction::UnitFactory& factory,
                           size_t keep)
    : location_(std::move(location)), factory_(factory), keep_(keep) {}

std::unique_ptr<Storrow::StoreDatabase> StoreReports::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Storrow::StoreDatabase> db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
  }
  return Storrow::StoreDatabase::Open(location_, Storrow::OpenMode::ReadOnly);
}

void StoreReports::Give(std::unique_ptr<Storrow::StoreDatabase> db) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < keep_) idle_.push_back(std::move(db));
}

Common::Error StoreReports::Run(const Dml::ViewSpec& query,
                                const std::shared_ptr<Dml::ReportReader>& reader,
                                const std::function<bool()>& stop) {
  // The post office's answer to a query it cannot scan.
  if (!query.Pattern) {
    return Storrow::MakeStoreError(Storrow::ERROR_NO_PATTERN, Common::Msg::StorrowNoPattern, {},
                                   Common::MakeLineTag(kSource, "Run", __LINE__));
  }
  std::unique_ptr<Storrow::StoreDatabase> db;
  try {
    db = Take();
  } catch (const Common::Error& error) {
    return error;
  }
  if (stop()) {
    Give(std::move(db));
    return Common::Error();
  }
  auto stopping = std::make_shared<StoppingReader>(*reader, stop);
  ResultHandler handler;
  Storrow::ReportJob job(*db, factory_, query, stopping, handler);
  stopping->job_ = &job;
  job.Run();
  Give(std::move(db));
  return handler.result_;
}

}  // namespace Viewhost
