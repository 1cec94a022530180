// The receivers of delivered objects: the report reader and the subscription reader, with their
// default reference-taking operations, and a reader that forwards to another one.
#pragma once

#include <memory>

#include "core/common/noncopyable.h"
#include "enterprise/common/por/view.h"

namespace Por {
class UnitRef;
}

namespace Dml {

// Receives the objects of a report or of a subscription's snapshot. Units are borrowed for the
// call. A failure on one object is thrown as a Common::Error; the deliverer traces it and goes
// on. Called on the delivering thread, one delivery at a time.
class ReportReader : private Common::NonCopyable {
 public:
  virtual ~ReportReader() = default;
  virtual void OnObject(const Por::View::Unit& object) = 0;
  // Resolves the reference and calls OnObject. A reference without a root raises the
  // missing-argument error instead of calling the reader.
  virtual void OnObjectReference(const Por::UnitRef& object);
};

// Receives the changes of a subscription: a created object in full, an updated object's key and
// difference, a deleted object's key. Same rules as ReportReader.
class SubscriptionReader : private Common::NonCopyable {
 public:
  virtual ~SubscriptionReader() = default;
  virtual void OnCreated(const Por::View::Unit& object) = 0;
  virtual void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) = 0;
  virtual void OnDeleted(const Por::View::Unit& key) = 0;
  // Resolve the references (OnUpdatedReference the diff first) and call the unit operation
  // above. A reference without a root raises the missing-argument error.
  virtual void OnCreatedReference(const Por::UnitRef& object);
  virtual void OnUpdatedReference(const Por::UnitRef& key, const Por::UnitRef& diff);
  virtual void OnDeletedReference(const Por::UnitRef& key);
};

// Forwards OnObject to a target reader, which it borrows. Made from a plain reference, it owns
// nothing; destroying it leaves the target alive.
class ReportReaderDelegate : public ReportReader {
 public:
  explicit ReportReaderDelegate(ReportReader& target) : target_(&target) {}
  void OnObject(const Por::View::Unit& object) override { target_->OnObject(object); }

 private:
  std::shared_ptr<void> owner_;  // empty: the target is borrowed
  ReportReader* target_;
};

}  // namespace Dml
