// The shared error descriptors and the makers of the canceled and job-failed errors.
#include "enterprise/common/async/error.h"

#include "core/common/catalogue.h"

namespace Async {
namespace {

constexpr char kSource[] = "enterprise/common/async/error";

// In this order; only the first two are ever made, the other codes are looked for in cause
// chains.
ErrorDescriptor gDescriptors[] = {
    {ERROR_INVALID_RESULT, Common::Msg::AsyncInvalidResult},
    {ERROR_CANCELED, Common::Msg::AsyncCanceled},
    {0xf9000a, ErrorDescriptor::kNoText},
    {0xf90003, ErrorDescriptor::kNoText},
    {0xf9000e, ErrorDescriptor::kNoText},
    {0xf9000f, ErrorDescriptor::kNoText},
};

}  // namespace

ErrorDescriptor::~ErrorDescriptor() { delete error_.load(); }

const Common::Error& ErrorDescriptor::Get() {
  if (Common::Error* installed = error_.load(std::memory_order_acquire)) return *installed;
  const Common::LineTag tag = Common::MakeLineTag(kSource, "Get", 41);
  auto made = message_ == kNoText ? new Common::Error(code_, tag)
                                  : new Common::Error(code_, Common::LookupMessage(message_), tag);
  Common::Error* expected = nullptr;
  if (error_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread installed its error first
  return *expected;
}

const Common::Error& GetInvalidResultError() { return gDescriptors[0].Get(); }

const Common::Error& GetCanceledError() { return gDescriptors[1].Get(); }

Common::Error MakeCanceledError(Common::LineTag tag) {
  return Common::Error(ERROR_CANCELED, Common::LookupMessage(Common::Msg::AsyncCanceled), tag);
}

Common::Error MakeJobFailedError(const EntityDescription& description) {
  return Common::Error(ERROR_JOB_FAILED, description.text, description.where);
}

}  // namespace Async
