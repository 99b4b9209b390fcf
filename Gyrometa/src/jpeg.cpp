// JPEG road: the XMP packet cut out of the photo's APP1 segment.
#include <mxml.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "utils.h"

namespace spherical {

namespace {

void printLine() { std::printf("\n"); }

// The XMP segment's payload opens with the namespace identifier
// "http://ns.adobe.com/xap/1.0/"; an Exif segment does not.
const uint8_t kXmpLead[4] = {0x68, 0x74, 0x74, 0x70};
const char kOpenTag[] = "<x:xmpmeta";
const char kCloseTag[] = "</x:xmpmeta>";

// Prints the message and returns null, so each error path in readXmpDocument can end with a single
// return.
mxml_node_t* fail(const char* message) {
  std::printf("%s", message);
  printLine();
  return nullptr;
}

}  // namespace

// The path is opened as UTF-8 text; a null path or a failed open returns null without a message,
// and the caller owns any returned node and must mxmlDelete it.
mxml_node_t* getJpepMxmlNode(const char* path) {
  InputStream input;
  if (!path || !input.open(path, false, PathText::kUtf8)) return nullptr;
  return readXmpDocument(input);
}

mxml_node_t* readXmpDocument(InputStream& input) {
  // The file is read from offset 0 and must begin with the bytes FF D8.
  input.seek(0);
  uint8_t soi[2];
  if (!input.read(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return fail("getJpepMxmlNode error 1");
  for (;;) {
    const uint64_t segmentStart = input.tell();
    uint8_t head[8];
    // head holds the marker, the two length bytes and the first four payload bytes; only FF E0 and
    // FF E1 segments are walked, and any other marker ends the search.
    if (!input.read(head, 8) || head[0] != 0xFF || (head[1] != 0xE0 && head[1] != 0xE1))
      return fail("getJpepMxmlNode error 3");
    // The length counts its own two bytes, so anything below 2 is corrupt.
    const unsigned length = (unsigned(head[2]) << 8) | head[3];
    if (length < 2) return fail("getJpepMxmlNode error 3");
    // The next marker follows the two marker bytes plus length, which counts its own two bytes: a
    // segment at offset 2 with length 16 puts the next marker at 20.
    const uint64_t next = segmentStart + 2 + length;
    // FF E0 segments, and FF E1 segments whose payload does not open with kXmpLead, are skipped by
    // seeking past them.
    if (head[1] == 0xE0 || std::memcmp(head + 4, kXmpLead, 4) != 0) {
      input.seek(next);
      continue;
    }
    // Six of the length's bytes are already read (two length bytes, four lead bytes), so at least
    // one more must remain.
    if (length <= 6) return fail("getJpepMxmlNode error 3");
    // Buffer: the four lead bytes, the rest of the segment, and a terminator.
    std::vector<char> payload(4 + (length - 6) + 1, 0);
    std::memcpy(payload.data(), head + 4, 4);
    // Reads the rest of the segment after the lead bytes: length 100 reads 94 more bytes into a
    // 99-byte zeroed buffer.
    if (!input.read(payload.data() + 4, length - 6)) return fail("getJpepMxmlNode error 3");
    const size_t used = 4 + (length - 6);
    // The packet starts after the NUL that ends the namespace identifier; with no NUL the packet
    // stays empty and the tag search below fails with error 4.
    const char* identifierEnd = static_cast<const char*>(std::memchr(payload.data(), 0, used));
    std::string packet;
    if (identifierEnd) {
      const char* start = identifierEnd + 1;
      const char* limit = payload.data() + used;
      packet.assign(start, strnlen(start, static_cast<size_t>(limit - start)));
    }
    size_t open = packet.find(kOpenTag);
    size_t close = packet.find(kCloseTag);
    if (open == std::string::npos || close == std::string::npos || close < open)
      return fail("getJpepMxmlNode error 4");
    // Keeps the text from the open tag through the end of the close tag; sizeof minus 1 is the
    // close tag's length without its terminator.
    std::string document = packet.substr(open, close + sizeof kCloseTag - 1 - open);
    mxml_node_t* top = loadXmlText(document);
    if (!top) return nullptr;
    // The document handed out is the x:xmpmeta element itself.
    mxml_node_t* root = mxmlGetFirstChild(top);
    while (root && mxmlGetType(root) != MXML_ELEMENT) root = mxmlGetNextSibling(root);
    // The element is detached before the wrapper is deleted so it survives; returning inside the
    // loop means only the first matching segment is ever parsed.
    if (root) mxmlRemove(root);
    mxmlDelete(top);
    return root;
  }
}

const char* setMediaMetadata(const char* path, const char* name, const char* value) {
  // Valid until the next call that sets a value.
  static std::string result;
  // Clearing first makes every early return below hand back an empty string.
  result.clear();
  if (!path || !*path) {
    std::printf("setMediaMetadata Please provide an input file");
    printLine();
    return result.c_str();
  }
  if (!value) {
    std::printf("setMediaMetadata value == nullptr");
    printLine();
    return result.c_str();
  }
  // MP4 paths are left alone and get the empty result.
  if (pathLooksMp4(path)) return result.c_str();
  mxml_node_t* doc = getJpepMxmlNode(path);
  if (!doc) {
    std::printf("setMediaMetadata Parser Error on XML");
    printLine();
    return result.c_str();
  }
  mxml_node_t* description = mxmlFindElement(doc, doc, "rdf:Description", nullptr, nullptr, MXML_DESCEND);
  if (!description) {
    std::printf("setMediaMetadata can't find node rdf:Description");
    printLine();
    mxmlDelete(doc);
    return result.c_str();
  }
  std::string attribute = std::string("GPano:") + name;
  // Sets or replaces the attribute GPano:name on the first rdf:Description found; the result is
  // the serialized text, and nothing here writes it back to the file.
  mxmlElementSetAttr(description, attribute.c_str(), value);
  char probe[1];
  // The one-byte buffer only measures the serialized length; the second call fills a buffer of
  // length plus a terminator.
  int length = mxmlSaveString(doc, probe, sizeof probe, MXML_NO_CALLBACK);
  if (length > 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1, 0);
    mxmlSaveString(doc, text.data(), length + 1, MXML_NO_CALLBACK);
    result.assign(text.data(), strnlen(text.data(), text.size()));
  }
  mxmlDelete(doc);
  return result.c_str();
}

}  // namespace spherical
