// libFuzzer target: the box loader (load, save, spherical parse) and the JPEG
// XMP reader over the same outside bytes.
#include <mxml.h>

#include <cstdio>

#include "box.h"
#include "utils.h"

using namespace spherical;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library prints a diagnostic for every malformed input.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    InputStream input;
    input.openMemory(data, size);
    std::unique_ptr<Mpeg4Container> tree(Mpeg4Container::load(input));
    if (tree) {
      Utils utils;
      utils.parse_spherical_mpeg4(tree.get(), input);
      MemoryOutput out;
      utils.mpeg4_add_spherical(tree.get(), input, "<x/>", 1, "fw");
      tree->save(input, out, OffsetShift{});
    }
  }
  {
    InputStream input;
    input.openMemory(data, size);
    if (mxml_node_t* doc = readXmpDocument(input)) mxmlDelete(doc);
  }
  return 0;
}
