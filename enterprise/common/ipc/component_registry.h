// The descriptions of the interfaces that the system calls over IPC, the process-wide registry
// they are entered in, and the synchronous execution of one request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/common/error.h"
#include "core/common/mutex.h"
#include "enterprise/common/ipc/request.h"
#include "platform/parvel/ipc_client_api.h"

namespace Core {

// Two numbers per method; nothing in the system reads them.
struct MethodInfo {
  uint32_t first = 0;
  uint32_t second = 0;
};

// One interface: its component id, its version and a description per method. Process-wide
// constants; any thread.
class ComponentInfo {
 public:
  virtual uint32_t GetComponentId() = 0;
  virtual uint32_t GetValueA() = 0;
  // Fills `info` for `method` (from 1); 0xB9000C and `info` untouched outside the range.
  virtual Common::Error GetMethodInfo(int method, MethodInfo* info) = 0;
  virtual uint32_t GetVersion() = 0;
  virtual uint32_t GetValueB() = 0;
  virtual uint32_t GetValueC() = 0;
  virtual ~ComponentInfo() = default;
};

}  // namespace Core

namespace Binding {

// A method number outside a component's range.
inline constexpr unsigned kErrorMethodOutOfRange = 0xB9000C;
// The library reported success but gave no pending call.
inline constexpr unsigned kErrorNoPendingCall = 0xAD0034;

// Component ids to their descriptions (borrowed). Filled during static initialization.
class ComponentRegistry {
 public:
  // The registry, built on first use (also during static initialization).
  static ComponentRegistry& Instance();
  // Enters `info` under its component id, replacing an earlier description of that id. Any
  // thread.
  void Register(Core::ComponentInfo* info) EXCLUDES(mutex_);
  // The description of `component`, null when none is registered. Any thread.
  Core::ComponentInfo* Find(uint32_t component) EXCLUDES(mutex_);

 private:
  ComponentRegistry() = default;
  Common::Mutex mutex_;
  std::map<uint32_t, Core::ComponentInfo*> components_ GUARDED_BY(mutex_);
};

// Registers `info` with the process-wide registry.
void RegisterComponent(Core::ComponentInfo* info);

// Executes `request` (the caller's owner is emptied) on `point` and waits for its end, at most
// until the request's deadline (the IPC library's default when it names none); returns the call's
// result. Blocks the calling thread, which must not be one that the call's reply needs.
Common::Error ExecuteRequest(AccessPoint& point, std::unique_ptr<Request>& request);

}  // namespace Binding
