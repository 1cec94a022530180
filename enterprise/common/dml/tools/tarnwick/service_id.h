// The IPC service id behind each service selector of the command line.
#pragma once

#include <cstdint>
#include <string>

namespace Tarnwick {

// The IPC service id of an upper-cased selector: "VLT" 34, "WEX" 35, "DML" 46, anything else 33
// (the id of "HUB"; "DB" never asks a service). Exact comparison. Any thread.
uint32_t ServiceIdFromName(const std::string& name);

}  // namespace Tarnwick
