// The object registry interface (component 274): only its description, registered at start-up.
#include "xidl/component_info_impl.h"

namespace {

constexpr char kSource[] = "enterprise/ostrel/test/connectivity/xidl/dml_object_registry_common";

Core::ComponentInfo* Description() {
  static Xidl::ComponentDescription<274, 1, 3> description(
      Common::MakeLineTag(kSource, "GetMethodInfo", 40));
  return &description;
}

struct Registrar {
  Registrar() { Binding::RegisterComponent(Description()); }
} registrar;

}  // namespace
