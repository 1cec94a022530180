// The construction registry: one ordered map, made on first registration.
#include "enterprise/common/por/construction_dynamic_context.h"

namespace Por {

// Keeps builder functions by name in one process-wide map, which lives in a function-local static
// so that static initializers can register whatever order they run in.
ConstructionDynamicContext& ConstructionDynamicContext::Instance() {
  static ConstructionDynamicContext context;
  return context;
}

void ConstructionDynamicContext::Register(const std::u16string& name, Builder builder) {
  Instance().builders_[name] = builder;
}

ConstructionDynamicContext::Builder ConstructionDynamicContext::Find(const std::u16string& name) {
  const auto& builders = Instance().builders_;
  auto found = builders.find(name);
  // Unlike the subscript in Register, find inserts nothing, so asking for an unknown name does not
  // add it to Names.
  return found == builders.end() ? nullptr : found->second;
}

std::vector<std::u16string> ConstructionDynamicContext::Names() {
  std::vector<std::u16string> names;
  for (const auto& entry : Instance().builders_) names.push_back(entry.first);
  return names;
}

}  // namespace Por
