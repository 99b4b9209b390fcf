// Fuzzes the box walk over arbitrary bytes held in memory: it must end
// (no loop, no backward seek), stay inside the buffer and keep every text
// zero-terminated within its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "box_stream.h"
#include "track_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  atomscope::MemorySource source(data, size);
  atomscope::BoxStream stream(source, nullptr);
  atomscope::VideoTrackFacts facts;
  int rc = atomscope::RunWalk(stream, facts);
  if (rc != 0 && rc != -1 && rc != -3) std::abort();
  if (facts.videoCode[4] != '\0') std::abort();
  for (const char* text : {facts.maker, facts.model, facts.firmware}) {
    if (::memchr(text, '\0', atomscope::kVendorTextSize) == nullptr) std::abort();
  }
  return 0;
}
