// libunitra.so: hands out the process-wide in-memory unit factory of the system's unit model.
// GetInMemoryUnitFactory is not linked in: the loader resolves it from libtarnwick_por.so.
#include "platform/unitra/unitra.h"

#include "enterprise/common/por/in_memory_unit_factory.h"

extern "C" void GetPorViewUnitFactory(Por::Construction::UnitFactory** factory, const char*,
                                      const Por::Construction::UnitFactory*, intptr_t) {
  if (factory == nullptr) return;
  // Nothing may unwind through a C entry point: a factory that cannot be made (out of memory)
  // is handed out as null, which the caller reports.
  try {
    *factory = &Por::Construction::GetInMemoryUnitFactory();
  } catch (...) {
    *factory = nullptr;
  }
}
