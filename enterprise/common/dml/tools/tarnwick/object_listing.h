// The object listing: the blocks that the tool writes to standard output for every reported,
// created, updated and deleted object.
#pragma once

#include <string>

#include "enterprise/common/dml/readers.h"

namespace Tarnwick {

// The local time at which an event block is printed.
class EventClock {
 public:
  virtual ~EventClock() = default;
  // The current local time as UTF-8 text. Called on the delivering thread.
  virtual std::string TimeText() const = 0;
};

// The process's clock: Common::DateTime::Now in the default locale's short date and medium time
// form. Any thread.
const EventClock& SystemClock();

// "<name id=\"id\" time=\"time\">" with the clock's current time, without a line end.
std::string FormatEventHeader(const std::string& name, const std::string& id,
                              const EventClock& clock = SystemClock());

// Writes one block per reported object to standard output. An object without a key throws the
// key error before anything is written. Called by one delivery at a time; takes no lock.
class ReportReader : public Dml::ReportReader {
 public:
  void OnObject(const Por::View::Unit& object) override;
};

// Writes the created, updated and deleted blocks of a subscription to standard output, each
// header stamped by `clock` (borrowed; it must outlive the reader). Same rules as ReportReader.
class ObjectReader : public Dml::SubscriptionReader {
 public:
  explicit ObjectReader(const EventClock& clock = SystemClock()) : clock_(clock) {}
  void OnCreated(const Por::View::Unit& object) override;
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override;
  void OnDeleted(const Por::View::Unit& key) override;

 private:
  const EventClock& clock_;
};

}  // namespace Tarnwick
