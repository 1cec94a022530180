// The running work of the async framework: jobs that can be described and canceled.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/common/line_tag.h"
#include "core/common/noncopyable.h"

namespace Async {

// What an entity says about itself: the place that gives the description and a text.
struct EntityDescription {
  EntityDescription(Common::LineTag where, std::u16string text)
      : where(where), text(std::move(text)) {}

  Common::LineTag where;
  std::u16string text;
};

// Anything that can describe itself. Any thread.
class DescriptiveEntity : private Common::NonCopyable {
 public:
  virtual ~DescriptiveEntity() = default;
  virtual EntityDescription Describe() const = 0;
};

// Running work. Held through a shared pointer; an empty pointer stands for work that has
// already completed.
class Job : public DescriptiveEntity {
 public:
  // The process-unique id of the job.
  virtual uint64_t GetId() const = 0;
  // Asks the work to stop and returns without waiting; the handler still receives its one
  // completion, normally with the canceled error. Any thread, until that completion.
  virtual void Cancel() = 0;
};

}  // namespace Async
