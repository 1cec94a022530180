// The base of the system's jobs: a process-unique id and the default description.
#pragma once

#include <cstdint>

#include "enterprise/common/async/job.h"

namespace Async {

// A job whose id comes from a process-wide counter: 1 for the first job, never reused.
// Concrete jobs supply Cancel and may describe themselves.
class BaseJob : public Job {
 public:
  BaseJob();

  uint64_t GetId() const override { return id_; }
  // "ASYNC: Unidentified job." Any thread.
  EntityDescription Describe() const override;

 private:
  uint64_t id_;
};

}  // namespace Async
