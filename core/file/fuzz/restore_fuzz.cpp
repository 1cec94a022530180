// Fuzz target of the restore: arbitrary streams either make the entry or fail leaving nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/testing/scratch_dir.h"
#include "core/file/fuzz/restore_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Testing::ScratchDir scratch("restore_fuzz");
  if (!RestoreFromBytes(data, size, scratch.Root())) std::abort();
  return 0;
}
