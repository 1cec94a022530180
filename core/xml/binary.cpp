// Building the element tree from binary XML events.
#include "core/xml/binary.h"

#include <utility>

#include "core/common/assert.h"
#include "core/common/utf.h"

namespace {
constexpr char kSource[] = "core/xml/binary";
}  // namespace

// The readers pair every StartElement with an EndElement, so these checks guard the sink's own
// invariants; no input reaches them.
void binary_reader::EndDocument() {
  Common::Verify(tagStack.empty(), "!tagStack.size()", kSource, __LINE__);
}

void binary_reader::StartElement(const std::string& name) {
  auto node = std::make_unique<xml_node>(name);
  xml_node* opened = node.get();
  if (tagStack.empty()) {
    *root_ = std::move(node);
  } else {
    tagStack.back()->AppendChild(std::move(node));
  }
  tagStack.push_back(opened);
}

void binary_reader::EndElement() {
  if (Common::Verify(!tagStack.empty(), "tagStack.size()", kSource, __LINE__)) tagStack.pop_back();
}

void binary_reader::Attribute(const std::string& name, const std::u16string& value) {
  if (!Common::Verify(!tagStack.empty(), "tagStack.size()", kSource, __LINE__)) return;
  tagStack.back()->Attributes.emplace(name, value);
}

void binary_reader::Text(const std::u16string& text) {
  if (!Common::Verify(!tagStack.empty(), "tagStack.size()", kSource, __LINE__)) return;
  if (!Common::Verify(!tagStack.back()->Text.empty(), "tagStack.back()->Text.size()", kSource,
                      __LINE__)) {
    return;
  }
  tagStack.back()->Text.back() = text;
}

// Stored rather than dropped: the 8-bit bytes are taken as the characters of the same values.
void binary_reader::Text8(const std::string& text) { Text(Common::Widen(text)); }
