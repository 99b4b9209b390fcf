// Any bytes as a decoder configuration (avcC, hvcC, Annex-B) and as a key
// frame scanned for SEI user data: every unit handed on lies in memory the
// callee may read whole, and no read leaves the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decoder/hevc_config.h"
#include "decoder/param_sets.h"
#include "tamrel_logger.h"

namespace {

class TouchingDecoder : public IQorDecoder {
 public:
  int Init(const QorDecoderConfig*) override { return 0; }
  int Decode(QorFrame*, const uint8_t* data, int size, int64_t) override {
    if (size < 0 || (size > 0 && !data)) std::abort();
    unsigned sum = 0;
    for (int i = 0; i < size; ++i) sum += data[i];  // every byte readable
    return static_cast<int>(sum & 1);
  }
  int Interrupt() override { return 0; }
  int Close() override { return 0; }
  int ParseStreamInfo(QorVideoStreamDesc*, const uint8_t*, int) override { return 0; }
};

void Sink(void*, int, const uint8_t* data, int size) {
  if (size < 0 || size > 496) std::abort();
  unsigned sum = 0;
  for (int i = 0; i < size; ++i) sum += data[i];
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    tamrel_logger_set_level(TAMREL_LOG_FATAL);
    return true;
  }();
  (void)quiet;
  if (size > 8192) return 0;
  const int n = static_cast<int>(size);
  TouchingDecoder decoder;
  DecodeSpsPPs(&decoder, data, n);
  DecodeHEVC_VpsSpsPPs(&decoder, data, n);
  GetH26xSeiInfo(data, n, 0, Sink, nullptr, 0);
  GetH26xSeiInfo(data, n, 1, Sink, nullptr, 0);
  uint8_t out[200];
  int length = 0;
  if (FixHEVC_VpsSpsPPs(data, n, out, sizeof out, &length) && (length < 12 || length > 200)) std::abort();
  return 0;
}
