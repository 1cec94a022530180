// The object listing: the blocks that the tool writes to standard output for every reported,
// created, updated and deleted object.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "core/common/time/date_time.h"
#include "core/common/time/time_format.h"
#include "enterprise/common/dml/readers.h"

namespace Tarnwick {

// The local time at which an event block is printed.
class EventClock {
 public:
  virtual ~EventClock() = default;
  // The current local time as UTF-8 text. Called on the delivering thread.
  virtual std::string TimeText() const = 0;
};

// The UTF-8 texts of times by `format`, the last one kept: the formatter reads a time only down to
// its second, so the blocks of a burst within one second cost a single formatting. One thread at a
// time.
class TimeTextCache {
 public:
  explicit TimeTextCache(std::unique_ptr<Common::TimeFormat> format) : format_(std::move(format)) {}
  // The text of `value`; empty when it cannot be formatted.
  const std::string& Text(const Common::DateTime& value);

 private:
  std::unique_ptr<Common::TimeFormat> format_;
  std::array<int, 6> fields_{};  // year down to second of the kept text
  bool kept_ = false;
  std::string text_;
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
