// libunitra.so: the unit library's entry point that hands out its unit factory.
#pragma once

#include <cstdint>

namespace Por::Construction {
class UnitFactory;
}

extern "C" {

// Sets *factory to the library's process-wide unit factory, which lives until the process ends
// and is never released by the caller. `name`, `callerFactory` and `reserved` are accepted and
// not used; the caller's factory is never handed back (its lifetime is the caller's). A null
// `factory` does nothing. When the factory cannot be made (out of memory), *factory is set to
// null; nothing is thrown. Any thread.
void GetPorViewUnitFactory(Por::Construction::UnitFactory** factory, const char* name,
                           const Por::Construction::UnitFactory* callerFactory, intptr_t reserved);

}  // extern "C"
