// A one-line text of an xml_node tree for comparing trees in tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/common/utf.h"
#include "core/xml/xml_node.h"

namespace Testing {

// UTF-8, with control characters and lone surrogates written as \xNN and \uNNNN.
inline std::string Printable(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    char escaped[16];
    if (c < 0x20) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned{c});
      out += escaped;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      out += Common::Utf16ToUtf8(std::u16string_view(text).substr(i, 2));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", unsigned{c});
      out += escaped;
    } else {
      out += Common::Utf16ToUtf8(std::u16string_view(text).substr(i, 1));
    }
  }
  return out;
}

// <name a='value'>"text 0"<child ...>...</child>"text 1"</name>; iterative, so deep trees work.
inline std::string Dump(const xml_node& root) {
  std::string out;
  struct Step {
    const xml_node* node;
    size_t next;  // the next child to dump
  };
  std::vector<Step> stack{{&root, 0}};
  auto open = [&out](const xml_node& node) {
    out += "<" + node.Name;
    for (const auto& [name, value] : node.Attributes)
      out += " " + name + "='" + Printable(value) + "'";
    out += ">\"" + (node.Text.empty() ? std::string() : Printable(node.Text[0])) + "\"";
  };
  open(root);
  while (!stack.empty()) {
    Step& step = stack.back();
    const xml_node& node = *step.node;
    if (step.next < node.Children.size()) {
      const xml_node& child = *node.Children[step.next++];
      open(child);
      stack.push_back({&child, 0});
      continue;
    }
    out += "</" + node.Name + ">";
    stack.pop_back();
    if (!stack.empty()) {
      const xml_node& parent = *stack.back().node;
      const size_t after = stack.back().next;
      out += "\"" + (after < parent.Text.size() ? Printable(parent.Text[after]) : "?") + "\"";
    }
  }
  return out;
}

}  // namespace Testing
