// The IPC service id of each selector.
#include "enterprise/common/dml/tools/tarnwick/service_id.h"

#include <gtest/gtest.h>

namespace Tarnwick {
namespace {

TEST(ServiceIdTest, MapsSelectorsExactly) {
  const struct {
    const char* name;
    uint32_t id;
  } cases[] = {
      {"HUB", 33},
      {"VLT", 34},
      {"WEX", 35},
      {"DML", 46},
      // Everything else, "DB" and lower case included, falls back to the HUB id.
      {"DB", 33},
      {"wex", 33},
      {"", 33},
      {"DMLX", 33},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceIdFromName(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace Tarnwick
