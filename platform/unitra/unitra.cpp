// libunitra.so: hands out the process-wide in-memory unit factory of the system's unit model.
// GetInMemoryUnitFactory is not linked in: the loader resolves it from libtarnwick_por.so.
#include "platform/unitra/unitra.h"

#include "enterprise/common/por/in_memory_unit_factory.h"

extern "C" void GetPorViewUnitFactory(Por::Construction::UnitFactory** factory, const char*,
                                      const Por::Construction::UnitFactory*, intptr_t) {
  if (factory == nullptr) return;
  *factory = &Por::Construction::GetInMemoryUnitFactory();
}
