// The description of one generated interface: its constants and its method table.
#pragma once

#include <array>
#include <cstdint>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "enterprise/common/ipc/component_registry.h"

namespace Xidl {

// A description with `N` methods, each described by the same two numbers; `rangeError` is the
// line tag of a method number outside 1 to N.
template <uint32_t Id, uint32_t Version, size_t N>
class ComponentDescription : public Core::ComponentInfo {
 public:
  explicit ComponentDescription(Common::LineTag rangeError) : rangeError_(rangeError) {
    methods_.fill(Core::MethodInfo{0, 2});
  }
  uint32_t GetComponentId() override { return Id; }
  uint32_t GetValueA() override { return 1; }
  Common::Error GetMethodInfo(int method, Core::MethodInfo* info) override {
    const auto index = static_cast<uint32_t>(method) - 1;
    if (index >= N) return Common::Error(Binding::kErrorMethodOutOfRange, rangeError_);
    if (info) *info = methods_[index];
    return Common::NoError;
  }
  uint32_t GetVersion() override { return Version; }
  uint32_t GetValueB() override { return 1; }
  uint32_t GetValueC() override { return 1; }

 private:
  const Common::LineTag rangeError_;
  std::array<Core::MethodInfo, N> methods_;
};

}  // namespace Xidl
