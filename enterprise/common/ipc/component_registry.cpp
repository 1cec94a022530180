// The component registry and the synchronous execution of one request.
#include "enterprise/common/ipc/component_registry.h"

#include <cstdlib>
#include <new>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/recursive_lock.h"

namespace Binding {
namespace {

constexpr char kSource[] = "enterprise/common/ipc/component_registry";

// Zero-filled static storage: a valid unlocked lock before any constructor has run.
Common::RecursiveLock instanceLock;
alignas(ComponentRegistry) unsigned char instanceStorage[sizeof(ComponentRegistry)];
ComponentRegistry* instance GUARDED_BY(instanceLock) = nullptr;

}  // namespace

ComponentRegistry& ComponentRegistry::Instance() {
  instanceLock.Lock();
  if (!instance) {
    instance = new (instanceStorage) ComponentRegistry();
    // At exit, on the one thread left to run the handlers: without the lock.
    std::atexit([]() NO_THREAD_SAFETY_ANALYSIS {
      instance->~ComponentRegistry();
      instance = nullptr;
    });
  }
  ComponentRegistry& registry = *instance;
  instanceLock.Unlock();
  return registry;
}

void ComponentRegistry::Register(Core::ComponentInfo* info) {
  if (!info) return;
  Common::MutexLock lock(mutex_);
  components_[info->GetComponentId()] = info;
}

Core::ComponentInfo* ComponentRegistry::Find(uint32_t component) {
  Common::MutexLock lock(mutex_);
  const auto found = components_.find(component);
  return found == components_.end() ? nullptr : found->second;
}

void RegisterComponent(Core::ComponentInfo* info) { ComponentRegistry::Instance().Register(info); }

Common::Error ExecuteRequest(AccessPoint& point, std::unique_ptr<Request>& request) {
  std::unique_ptr<Request> local = std::move(request);
  PendingCall* call = nullptr;
  Common::Error result = point.Execute(local, &call);
  local.reset();
  std::unique_ptr<PendingCall> owned(call);
  if (result.GetCode() != Common::NoError.GetCode()) return result;
  // A success without a pending call would leave nothing to wait on: a failure, not a crash.
  if (!owned) {
    return Common::Error(kErrorNoPendingCall, Common::LookupMessage(Common::Msg::IpcNoPendingCall),
                         Common::MakeLineTag(kSource, "ExecuteRequest", __LINE__));
  }
  return owned->Wait(0);
}

}  // namespace Binding
