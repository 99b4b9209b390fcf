// libFuzzer target: the box loader (load, save, spherical parse) and the JPEG
// XMP reader over the same outside bytes.
#include <mxml.h>

#include <cstdio>
#include <string>

#include "box.h"
#include "utils.h"

using namespace spherical;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library prints a diagnostic for every malformed input.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same edit with contents held and with everything read from the
  // input must write the same bytes.
  std::string saved[2];
  bool ok[2] = {false, false};
  const LoadLimits limits[2] = {LoadLimits(), LoadLimits{0, 0}};
  for (int i = 0; i < 2; ++i) {
    InputStream input;
    input.openMemory(data, size);
    std::unique_ptr<Mpeg4Container> tree(Mpeg4Container::load(input, limits[i]));
    if (!tree) continue;
    Utils utils;
    utils.parse_spherical_mpeg4(tree.get(), input);
    MemoryOutput out;
    utils.mpeg4_add_spherical(tree.get(), input, "<x/>", 1, "fw");
    if (!offsetsMovable(tree.get(), input, tree->plannedMoves())) continue;
    ok[i] = tree->save(input, out, OffsetShift{});
    saved[i] = out.bytes();
  }
  if (ok[0] != ok[1] || (ok[0] && saved[0] != saved[1])) __builtin_trap();
  {
    InputStream input;
    input.openMemory(data, size);
    if (mxml_node_t* doc = readXmpDocument(input)) mxmlDelete(doc);
  }
  return 0;
}
