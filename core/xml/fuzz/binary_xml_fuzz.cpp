// Fuzz target of the binary XML reader: the input is what follows the magic. Any bytes load or
// fail without a crash, and a successful load has a well-formed tree with a root.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/xml/fuzz/tree_check.h"
#include "core/xml/testing/string_file.h"
#include "core/xml/xml_loader.h"

// No input may reach an assertion: make any report abort, so that the fuzzer sees it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KORVATH_SAFE_ASSERT", "abort", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Testing::StringFile file("BXML" + std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<xml_node> root;
  uint32_t line = 0, column = 0;
  const bool ok = LoadXmlDocument(root, file, line, column);
  if (ok && (!root || file.Failed())) std::abort();
  if (!ok && !file.Failed()) std::abort();  // a refused binary document always says why
  if (root) Testing::CheckTree(*root);
  return 0;
}
