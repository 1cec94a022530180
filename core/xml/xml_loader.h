// Loading an XML document, text or binary, from an input file into an xml_node tree.
//
//   std::unique_ptr<xml_node> root;
//   uint32_t line = 0, column = 0;
//   if (!LoadXmlDocument(root, file, line, column)) { /* unreadable at line:column */ }
//   // root->Name, root->Attributes, root->Children, root->Text ...
#pragma once

#include <cstdint>
#include <memory>

#include "core/include/file/file.h"
#include "core/xml/xml_node.h"

// Limits on untrusted documents. A document beyond one of them fails to load, and the file then
// holds an error (code 0x4000D) whose text names the limit.
inline constexpr uint64_t kXmlMaxDocumentBytes = uint64_t{256} << 20;
// Elements open at once, the root counting as 1.
inline constexpr uint32_t kXmlMaxDepth = 1024;
// The fewest bytes an element takes in either encoding: "<a/>" in text; in binary a name, the end
// of the attributes, a text and the end of the children.
inline constexpr uint64_t kXmlMinElementBytes = 4;
// Elements of one document: as many as a document of kXmlMaxDocumentBytes can hold, so that only
// the size cap refuses a well-formed document, and a tree stays within a fixed multiple of its
// document's size (about 230 bytes of memory an element).
inline constexpr uint64_t kXmlMaxElements = kXmlMaxDocumentBytes / kXmlMinElementBytes;
inline constexpr uint32_t kXmlMaxAttributes = 1024;
// UTF-16 units of one text entry or one attribute value.
inline constexpr uint64_t kXmlMaxTextUnits = uint64_t{192} << 20;
// Bytes of one element or attribute name.
inline constexpr uint32_t kXmlMaxNameBytes = 4096;
// Distinct names a binary document may define.
inline constexpr uint32_t kXmlMaxBinaryNames = 65536;

// Reads one whole document from `file` (borrowed, positioned at its start): binary XML when it
// starts with "BXML", otherwise UTF-8 text XML (a byte order mark is skipped). Whatever `root`
// held is destroyed first. True when a whole document with a root element was read and the file
// holds no failure. On failure `root` may hold the partial tree (owned by the caller) or null.
// `line` and `column` (both from 1; columns count bytes, a TAB moves to the next multiple of 8)
// tell where reading stopped. Never throws for bad input; allocation failure propagates. Any
// thread, with its own file and root.
bool LoadXmlDocument(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line,
                     uint32_t& column);
