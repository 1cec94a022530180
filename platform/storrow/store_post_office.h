// The post office of a store: reports run one after another on a worker thread of its own.
#pragma once

#include <deque>
#include <memory>
#include <thread>

#include "core/common/plain_mutex.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/storrow/report_job.h"
#include "platform/storrow/store_database.h"

namespace Storrow {

// Owns its connection, which only its worker thread uses; borrows the factory, which must outlive
// it. Report and Subscribe may be called from any thread. Destroying it cancels the reports not yet
// completed and waits until each has completed its handler; it must not be destroyed from inside a
// handler or a reader it calls.
//   StorePostOffice office(StoreDatabase::Open(path, OpenMode::ReadOnly), factory);
//   office.Report(entry, query, reader, handler);  // the handler completes on the worker
class StorePostOffice : public Dml::PostOffice {
 public:
  StorePostOffice(std::unique_ptr<StoreDatabase> db, const Por::Construction::UnitFactory& factory);
  ~StorePostOffice() override;

  // Queues the opening of a subscription (see SubscribeJob): the snapshot goes to `reader`, the
  // subscription to `subscription`, then the handler completes. Its Reads see the changes of
  // every process. A query without a pattern completes at once with ERROR_NO_PATTERN.
  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry, const Dml::ViewSpec& query,
                                        const std::shared_ptr<Dml::ReportReader>& reader,
                                        std::unique_ptr<Dml::Subscription>& subscription,
                                        Async::ActionHandler& handler) override;
  // Queues the report and returns its job; the worker completes the handler. A query without a
  // pattern completes the handler at once with ERROR_NO_PATTERN and returns no job.
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const Dml::ViewSpec& query,
                                     const std::shared_ptr<Dml::ReportReader>& reader,
                                     Async::ActionHandler& handler) override;

 private:
  std::shared_ptr<Async::Job> Queue(std::shared_ptr<ReportJob> job) EXCLUDES(mutex_);
  void Work() EXCLUDES(mutex_);

  const std::unique_ptr<StoreDatabase> db_;  // the worker's alone
  const Por::Construction::UnitFactory& factory_;
  Common::PlainMutex mutex_;
  Common::CondVar wake_;  // a job was queued, or stopping_ was set
  // Reports not started yet.
  std::deque<std::shared_ptr<ReportJob>> queue_ GUARDED_BY(mutex_);
  // The report the worker runs, if any.
  std::shared_ptr<ReportJob> running_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread worker_;  // started last, joined by the destructor
};

}  // namespace Storrow
