// DML_Create and DML_Delete: the two entry points through which the program makes and releases
// the core. Nothing may leave them as an exception; failures go into the error argument.
#include <string>

#include "core/common/utf.h"
#include "core/file/unix/file_name.h"
#include "enterprise/common/dml/dml_core.h"
#include "platform/storrow/failure_guard.h"
#include "platform/storrow/store_core.h"

namespace {

constexpr char kSource[] = "platform/storrow/dml_entry_points";

}  // namespace

extern "C" {

// The connection string is the store's path or SQLite URI as the host word's bytes mapped to
// UTF-16 by the file layer; mapping back gives SQLite the very same bytes, valid UTF-8 or not.
// The customizer has nothing to adjust in a store and is not called.
void DML_Create(const std::u16string& connection, Dml::StoreCustomizer&,
                const Por::Construction::UnitFactory& factory, Dml::CoreDispatcher** core,
                Common::Error& error) {
  Common::Error failure =
      Storrow::CatchAll(Common::MakeLineTag(kSource, "DML_Create", __LINE__), [&] {
        std::string location = ToFileName(connection.c_str());
        // A text that never came from the mapping and that the character set cannot spell.
        if (location.empty()) location = Common::Utf16ToUtf8(connection);
        auto made = std::make_unique<Storrow::StoreCore>(location, factory);
        *core = made.release();
      });
  if (failure.GetCode() != 0) error = failure;
}

void DML_Delete(Dml::CoreDispatcher** core, Common::Error& error) {
  Common::Error failure =
      Storrow::CatchAll(Common::MakeLineTag(kSource, "DML_Delete", __LINE__), [&] {
        if (core == nullptr) return;
        delete *core;
        *core = nullptr;
      });
  if (failure.GetCode() != 0) error = failure;
}

}  // extern "C"
