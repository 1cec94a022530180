// The registry behind CastByName.
#include "enterprise/serialize/dynamic_caster.h"

#include <string_view>

namespace Common {

void* DynamicCasterImpl::CastByName(const char* key) {
  // Must come before the lookup: a string_view cannot be built from a null pointer.
  if (key == nullptr) return nullptr;
  // The map's transparent comparison takes the view directly, without a temporary string.
  const auto it = casts_.find(std::string_view(key));
  return it == casts_.end() ? nullptr : it->second;
}

}  // namespace Common
