// What a store location names, read from its text before SQLite sees it: the file behind a path
// or an SQLite "file:" URI, and the URI parameters that would make the store vanish or stand still.
#pragma once

#include <string>

namespace Storrow {

// A location taken apart. Plain data; any thread.
struct StoreLocation {
  std::string file;         // the file's path as the host spells it (URI escapes decoded)
  bool uri = false;         // the location is a "file:" URI
  bool inMemory = false;    // an in-memory or temporary database: nothing would be kept
  bool immutable = false;   // "immutable=1" or "mode=ro": SQLite would never write the file
  bool foreignVfs = false;  // a "vfs=" other than the unix ones: not a file of this host
};

// Takes `location` apart without touching the file system.
StoreLocation ParseStoreLocation(const std::string& location);

}  // namespace Storrow
