// Loads and base64 decodes on several threads at once share no state.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/xml/memory_file.h"
#include "core/xml/testing/string_file.h"
#include "core/xml/testing/tree_dump.h"
#include "core/xml/xml_loader.h"

namespace {

TEST(XmlThreads, LoadsOnSeveralThreadsAgree) {
  const std::string text = "<a v='1'>x &#32;<b>QUJD</b><![CDATA[y\r\nz]]></a>";
  // The length is given because the bytes contain NULs, at which a plain literal would end. The
  // literal is split before the "a", which would otherwise be read as another digit of \x01.
  const std::string binary(
      "BXML\x02\x00\x01\x01"
      "a\x00\x02x\x00",
      13);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Testing::StringFile file(i % 2 ? text : binary);
        std::unique_ptr<xml_node> root;
        uint32_t line = 0, column = 0;
        if (!LoadXmlDocument(root, file, line, column)) {
          ++failures;
          continue;
        }
        if (i % 2) {
          auto data = DecodeBase64ToMemoryFile(*root->Children[0]);
          // "QUJD" is four base64 characters without padding, hence 3 bytes.
          if (!data || data->GetSize() != 3) ++failures;
        } else if (Testing::Dump(*root) != "<a>\"x\"</a>") {
          ++failures;
        }
      }
    });
  }
  // The threads use `text`, `binary` and `failures` by reference, so they must end before the
  // count is read and the locals go.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
