// DML_Create and DML_Delete: the two entry points through which the program makes and releases
// the core. Nothing may leave them as an exception; failures go into the error argument.
#include <new>
#include <system_error>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/dml_core.h"
#include "platform/storrow/store_core.h"
#include "platform/storrow/store_errors.h"

namespace {

constexpr char kSource[] = "platform/storrow/dml_entry_points";

template <class F>
void Guarded(Common::Error& error, const char* function, F action) {
  try {
    action();
  } catch (const Common::Error& failure) {
    error = failure;
  } catch (const std::bad_alloc&) {
    error = Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
  } catch (const std::exception& exception) {
    error = Storrow::MakeStoreError(
        Storrow::ERROR_UNEXPECTED, Common::Msg::StorrowUnexpectedFailure,
        {Common::Utf8ToUtf16(exception.what())}, Common::MakeLineTag(kSource, function, __LINE__));
  }
}

}  // namespace

extern "C" {

// The connection string is the store's path or SQLite URI; the customizer has nothing to adjust
// in a store and is not called.
void DML_Create(const std::u16string& connection, Dml::StoreCustomizer&,
                const Por::Construction::UnitFactory& factory, Dml::CoreDispatcher** core,
                Common::Error& error) {
  Guarded(error, "DML_Create", [&] {
    auto made = std::make_unique<Storrow::StoreCore>(Common::Utf16ToUtf8(connection), factory);
    *core = made.release();
  });
}

void DML_Delete(Dml::CoreDispatcher** core, Common::Error& error) {
  Guarded(error, "DML_Delete", [&] {
    if (core == nullptr) return;
    delete *core;
    *core = nullptr;
  });
}

}  // extern "C"
