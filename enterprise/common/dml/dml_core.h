// The entry points of the DML core library (libstorrow.so), which opens a store inside the
// process, and the interfaces passed across them.
#pragma once

#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/dml/post_office.h"

namespace Por::Construction {
class UnitFactory;
}

namespace Dml {

// An object of the core that a customizer may replace; its real type is the core's business.
class CoreObject : private Common::NonCopyable {
 public:
  virtual ~CoreObject() = default;
};

// A connection string once resolved by a customizer.
class DbConnectionString : private Common::NonCopyable {
 public:
  virtual ~DbConnectionString() = default;
  // A copy of the connection string.
  virtual std::u16string GetConnectionString() const = 0;
};

// Lets the program adjust what the core uses. Borrowed by the core for its whole life; called on
// the core's threads.
class StoreCustomizer : private Common::NonCopyable {
 public:
  virtual ~StoreCustomizer() = default;
  // Takes over `object` and returns the object the core is to use in its place.
  virtual std::unique_ptr<CoreObject> Customize(std::unique_ptr<CoreObject> object) = 0;
  // The connection string the core is to open.
  virtual std::unique_ptr<DbConnectionString> ResolveConnectionString() = 0;
};

// The in-process core that DML_Create makes. Owned by the core library: released only through
// DML_Delete.
class CoreDispatcher : private Common::NonCopyable {
 public:
  virtual ~CoreDispatcher() = default;
  // A new post office over the store; it must be destroyed before the core.
  virtual std::unique_ptr<PostOffice> CreatePostOffice() = 0;
};

}  // namespace Dml

extern "C" {

// Opens the store named by `connection`. `customizer` and `factory` are borrowed for the life of
// the core. The caller presets `core` to null and `error` to success; on failure `error` holds
// the reason and `core` stays null. Failure is reported only through `error`.
void DML_Create(const std::u16string& connection, Dml::StoreCustomizer& customizer,
                const Por::Construction::UnitFactory& factory, Dml::CoreDispatcher** core,
                Common::Error& error);

// Releases a core made by DML_Create and sets `*core` to null; `error` (preset to success)
// receives a failure of the release.
void DML_Delete(Dml::CoreDispatcher** core, Common::Error& error);

}  // extern "C"

namespace Dml {

// The types of the two entry points, as the program resolves them from the library.
using DmlCreateFunction = decltype(&DML_Create);
using DmlDeleteFunction = decltype(&DML_Delete);

// The file name under which the program loads the core library.
inline constexpr char kCoreLibraryName[] = "libstorrow.so";

}  // namespace Dml
