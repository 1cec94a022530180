// The demo objects of the store command and stores made of them, for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace EndToEnd {

// The path of the demo object file `name` (platform/storrow/testdata/demo/<name>). Throws
// std::runtime_error when TARNWICK_SOURCE_DIR is not set. Any thread.
std::string DemoObject(const std::string& name);

// The paths of every demo object file, sorted by name. Throws as DemoObject does, and
// std::filesystem::filesystem_error when the folder cannot be listed. Any thread.
std::vector<std::string> DemoObjects();

// Creates the store `store` with the built storrow-store command and puts the objects of
// `objectFiles` in that order. Throws std::runtime_error naming the step and the command's
// standard error when a step fails. Any thread.
void MakeStore(const std::string& store, const std::vector<std::string>& objectFiles);

}  // namespace EndToEnd
