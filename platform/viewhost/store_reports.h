// Static reports of the service, run on the calling thread over read connections kept for the
// next call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/storrow/store_database.h"
#include "xidl/view_spec.h"

namespace Viewhost {

// A report handed to the post office's worker cost two thread hand-offs per call and waited
// behind every other call's report; here each call reads on its own thread, over a connection of
// its own for the time of the report. Each report is one read of the store as it is then, so
// changes written by other processes meanwhile are seen by the next one. Borrows the factory,
// which outlives it. Any thread.
class StoreReports {
 public:
  // Keeps at most `keep` idle connections to the store at `location`.
  StoreReports(std::string location, const Por::Construction::UnitFactory& factory, size_t keep);

  // Delivers every object of `query` to `reader` and returns the report's result: success, the
  // store's error, or the canceled error once `stop()` (asked after each object) turned true.
  Common::Error Run(const Dml::ViewSpec& query, const std::shared_ptr<Dml::ReportReader>& reader,
                    const std::function<bool()>& stop);

 private:
  std::unique_ptr<Storrow::StoreDatabase> Take();
  void Give(std::unique_ptr<Storrow::StoreDatabase> db);

  const std::string location_;
  const Por::Construction::UnitFactory& factory_;
  const size_t keep_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<Storrow::StoreDatabase>> idle_;
};

}  // namespace Viewhost
