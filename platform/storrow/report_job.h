// One report over a store: the job that reads the rows one by one, hands each matching object to
// the reader and completes the handler once.
#pragma once

#include <atomic>
#include <memory>

#include "enterprise/common/async/action.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/storrow/store_database.h"
#include "xidl/view_spec.h"

namespace Storrow {

// Holds what the report needs (the query's units and the reader are shared with the caller);
// borrows the database, the factory and the handler, which live until the handler completed.
// Run on the post office's worker thread; Cancel from any thread.
class ReportJob : public Async::BaseJob {
 public:
  ReportJob(StoreDatabase& db, const Por::Construction::UnitFactory& factory,
            const Dml::ViewSpec& query, std::shared_ptr<Dml::ReportReader> reader,
            Async::ActionHandler& handler);

  // Stops the scan before the next row; the handler then receives the canceled error 0xf90002.
  void Cancel() override;
  // Delivers every matching object and completes the handler exactly once, with success, the
  // cancel, the store's error or the pattern's error. Worker thread; called once.
  virtual void Run();

 protected:
  // Reads the rows and delivers them through a DeliveryLine, so a long report is decoded on two
  // threads and delivered on a third, in row order; throws what ends the report early.
  void Scan();
  // Runs `work` and returns success, the canceled error or what it threw, as an error.
  template <class F>
  Common::Error Outcome(F&& work);

  StoreDatabase& db_;
  const Por::Construction::UnitFactory& factory_;
  Dml::ViewSpec query_;
  std::shared_ptr<Dml::ReportReader> reader_;
  Async::ActionHandler& handler_;
  std::atomic<bool> canceled_{false};  // set by Cancel; the scan looks at it between rows
};

// The opening of a subscription: the registration in the store, the snapshot delivered as by a
// report, and the subscription handed to the caller's holder before the handler completes. The
// snapshot and the change position are read in one read transaction, so no change is missed or
// seen twice. Borrows what ReportJob borrows and the holder.
class SubscribeJob : public ReportJob {
 public:
  SubscribeJob(StoreDatabase& db, const Por::Construction::UnitFactory& factory,
               const Dml::ViewSpec& query, std::shared_ptr<Dml::ReportReader> reader,
               std::unique_ptr<Dml::Subscription>& holder, Async::ActionHandler& handler)
      : ReportJob(db, factory, query, std::move(reader), handler), holder_(holder) {}

  void Run() override;

 private:
  std::unique_ptr<Dml::Subscription>& holder_;
};

}  // namespace Storrow
