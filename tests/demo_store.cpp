// The demo objects of the store command and stores made of them, for the end-to-end tests.
#include "tests/demo_store.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

constexpr char kDemoFolder[] = "platform/storrow/testdata/demo";

// Turns a nonzero exit status into an exception, so a caller never goes on with a step that
// failed. `args` must not be empty, because the message reads its first word.
void RunStoreCommand(const std::vector<std::string>& args) {
  const RunResult r = RunProgram(BinaryPath("storrow-store"), args);
  if (r.status != 0) {
    throw std::runtime_error("storrow-store " + args.front() + " ended with status " +
                             std::to_string(r.status) + ": " + r.errors);
  }
}

}  // namespace

std::string DemoObject(const std::string& name) {
  return SourcePath(std::string(kDemoFolder) + "/" + name);
}

std::vector<std::string> DemoObjects() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(SourcePath(kDemoFolder))) {
    files.push_back(entry.path().string());
  }
  // Directory iteration has no specified order; sorting the full paths gives each run the same
  // sequence.
  std::sort(files.begin(), files.end());
  return files;
}

void MakeStore(const std::string& store, const std::vector<std::string>& objectFiles) {
  RunStoreCommand({"create", store});
  // One put carries all the files after the store's path, so files a and b give "put store a b".
  // An empty list still runs put, with the store alone.
  std::vector<std::string> put = {"put", store};
  put.insert(put.end(), objectFiles.begin(), objectFiles.end());
  RunStoreCommand(put);
}

}  // namespace EndToEnd
