// The view manager interface (component 271): its description, registered at start-up.
#include "xidl/component_info_impl.h"

namespace {

constexpr char kSource[] = "enterprise/ostrel/test/connectivity/xidl/dml_view_common";

Core::ComponentInfo* Description() {
  static Xidl::ComponentDescription<271, 2, 9> description(
      Common::MakeLineTag(kSource, "GetMethodInfo", 220));
  return &description;
}

struct Registrar {
  Registrar() { Binding::RegisterComponent(Description()); }
} registrar;

}  // namespace
