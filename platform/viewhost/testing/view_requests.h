// Test support: the view manager's requests as the client builds them, bound to the caller's
// variables, for the tests that call the service program directly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/ipc/request_impl.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/viewhost/view_service.h"
#include "xidl/view_management.h"
#include "xidl/view_management_serialization.h"

namespace ViewhostTesting {

using Snapshot = std::vector<std::shared_ptr<const Por::View::Unit>>;
using Updates = std::vector<Dml::ViewManagement::ViewUpdate>;

// The unit factory of the tests' queries; lives as long as the process.
inline const Por::Construction::UnitFactory& Factory() {
  static const auto* factory = Por::Construction::CreateInMemoryUnitFactory().release();
  return *factory;
}

// OpenStaticView of `query`; its snapshot lands in `snapshot`.
inline std::unique_ptr<Binding::Request> StaticViewRequest(const Dml::ViewSpec& query,
                                                           Snapshot& snapshot) {
  const Binding::CallDescriptor descriptor(Viewhost::kComponent, 2, "ViewManager", "OpenStaticView",
                                           2, 1);
  return std::make_unique<Binding::Detail::RequestImpl<void(const Dml::ViewSpec&, Snapshot&)>>(
      descriptor, std::array<std::string, 2>{"specification", "snapshot"}, query, snapshot);
}

// OpenStaticView of every object of `type`.
inline std::unique_ptr<Binding::Request> StaticViewRequest(const std::u16string& type,
                                                           Snapshot& snapshot) {
  return StaticViewRequest(Dml::MakeTypeQuery(type, Factory()), snapshot);
}

// OpenDynamicView of every object of `type`; the view's id lands in `viewId`.
inline std::unique_ptr<Binding::Request> DynamicViewRequest(const std::u16string& type,
                                                            uint32_t& viewId, Snapshot& snapshot) {
  const Binding::CallDescriptor descriptor(Viewhost::kComponent, 1, "ViewManager",
                                           "OpenDynamicView", 2, 1);
  return std::make_unique<
      Binding::Detail::RequestImpl<void(const Dml::ViewSpec&, uint32_t&, Snapshot&)>>(
      descriptor, std::array<std::string, 3>{"specification", "viewID", "snapshot"},
      Dml::MakeTypeQuery(type, Factory()), viewId, snapshot);
}

inline std::unique_ptr<Binding::Request> AcquireUpdatesRequest(uint32_t viewId, Updates& updates) {
  const Binding::CallDescriptor descriptor(Viewhost::kComponent, 3, "ViewManager", "AcquireUpdates",
                                           2, 1);
  return std::make_unique<Binding::Detail::RequestImpl<void(uint32_t, Updates&)>>(
      descriptor, std::array<std::string, 2>{"viewID", "updates"}, viewId, updates);
}

inline std::unique_ptr<Binding::Request> CloseViewRequest(uint32_t viewId) {
  const Binding::CallDescriptor descriptor(Viewhost::kComponent, 4, "ViewManager", "CloseView", 2,
                                           1);
  return std::make_unique<Binding::Detail::RequestImpl<void(uint32_t)>>(
      descriptor, std::array<std::string, 1>{"viewID"}, viewId);
}

}  // namespace ViewhostTesting
