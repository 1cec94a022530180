// The name of one call: which method of which interface, at which versions.
#pragma once

#include <cstdint>
#include <string>

namespace Binding {

// A plain value, copied into each request. The filter is all ones: every element is written.
struct CallDescriptor {
  CallDescriptor(uint32_t componentId, uint32_t methodNumber, std::string interfaceName,
                 std::string methodName, uint64_t interfaceVersion, uint64_t methodVersion)
      : componentId(componentId),
        methodNumber(methodNumber),
        interfaceName(std::move(interfaceName)),
        methodName(std::move(methodName)),
        interfaceVersion(interfaceVersion),
        methodVersion(methodVersion) {}

  uint32_t componentId;
  uint32_t methodNumber;  // counted from 1 in the interface's order
  std::string interfaceName;
  std::string methodName;
  uint64_t interfaceVersion;
  uint64_t methodVersion;
  uint64_t filter = ~uint64_t{0};
};

}  // namespace Binding
