// Job ids and the default job description.
#include "enterprise/common/async/base_job.h"

#include <atomic>

#include "core/common/catalogue.h"

namespace Async {
namespace {

constexpr char kSource[] = "enterprise/common/async/base_job";

std::atomic<uint64_t> gLastJobId{0};

}  // namespace

// fetch_add returns the value before the addition: the first job gets 0 + 1 = 1, and concurrent
// constructors get different ids.
BaseJob::BaseJob() : id_(gLastJobId.fetch_add(1) + 1) {}

EntityDescription BaseJob::Describe() const {
  return EntityDescription(Common::MakeLineTag(kSource, "Describe", 40),
                           Common::LookupMessage(Common::Msg::AsyncUnidentifiedJob));
}

}  // namespace Async
