// The IPC service id behind each service selector of the command line.
#include "enterprise/common/dml/tools/tarnwick/service_id.h"

namespace Tarnwick {

uint32_t ServiceIdFromName(const std::string& name) {
  if (name == "WEX") return 35;
  if (name == "VLT") return 34;
  if (name == "DML") return 46;
  return 33;
}

}  // namespace Tarnwick
