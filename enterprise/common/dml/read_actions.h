// The report and subscribe calls of a post office as actions that can be performed and waited
// for, each tying the life of its reader to the job it returns.
#pragma once

#include <memory>

#include "enterprise/common/async/action.h"
#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/dml/readers.h"
#include "xidl/view_spec.h"

namespace Dml::Actions {
namespace Detail {

// Copies the entry point and the query, borrows the post office and wraps the caller's reader
// (borrowed: it must outlive the returned job) in a delegate that the job keeps alive. One
// Execute per action; the action must outlive Execute.
class ReadAction : public virtual Async::Action {
 protected:
  ReadAction(const Core::EntryPoint& entry, const ViewSpec& query, ReportReader& reader,
             PostOffice& postOffice);

  // The post office's job J, behind a shared pointer that also holds the delegate reader for as
  // long as anybody holds it. When that pointer cannot be made (out of memory, 8 attempts), J is
  // canceled and returned bare.
  std::shared_ptr<Async::Job> TieReaderToJob(std::shared_ptr<Async::Job> job) const;

  Core::EntryPoint entry_;
  ViewSpec query_;
  PostOffice* postOffice_;
  std::shared_ptr<ReportReader> reader_;
};

}  // namespace Detail

// Runs PostOffice::Report.
class Report : public Detail::ReadAction {
 public:
  Report(const Core::EntryPoint& entry, const ViewSpec& query, ReportReader& reader,
         PostOffice& postOffice);
  std::shared_ptr<Async::Job> Execute(Async::ActionHandler& handler) override;
};

// Runs PostOffice::Subscribe; the post office fills `subscription` (borrowed) on success.
class Subscribe : public Detail::ReadAction {
 public:
  Subscribe(const Core::EntryPoint& entry, const ViewSpec& query, ReportReader& reader,
            std::unique_ptr<Subscription>& subscription, PostOffice& postOffice);
  std::shared_ptr<Async::Job> Execute(Async::ActionHandler& handler) override;

 private:
  std::unique_ptr<Subscription>* subscription_;
};

}  // namespace Dml::Actions
