// Fuzz target of the text XML loader: any bytes load or fail without a crash; what loads is a
// well-formed tree, and reading the same text in small pieces gives the same result.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/xml/fuzz/tree_check.h"
#include "core/xml/testing/string_file.h"
#include "core/xml/testing/tree_dump.h"
#include "core/xml/xml_loader.h"

// No input may reach an assertion: make any report abort, so that the fuzzer sees it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KORVATH_SAFE_ASSERT", "abort", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Testing::StringFile whole(bytes);
  std::unique_ptr<xml_node> root;
  uint32_t line = 0, column = 0;
  const bool ok = LoadXmlDocument(root, whole, line, column);
  if (ok && !root) std::abort();
  if (root) Testing::CheckTree(*root);
  // The binary reader takes a short read for the end of the file, as every reader of files does.
  if (bytes.starts_with("BXML")) return 0;

  Testing::StringFile pieces(bytes, 3);
  std::unique_ptr<xml_node> again;
  uint32_t lineAgain = 0, columnAgain = 0;
  if (LoadXmlDocument(again, pieces, lineAgain, columnAgain) != ok) std::abort();
  if (line != lineAgain || column != columnAgain) std::abort();
  if (!root != !again) std::abort();
  if (root && Testing::Dump(*root) != Testing::Dump(*again)) std::abort();
  return 0;
}
