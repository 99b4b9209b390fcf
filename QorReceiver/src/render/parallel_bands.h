// QorParallelBands: a renderer's conversion spread over two threads for
// large pictures: the caller's (the host's graphics thread, which alone may
// call the graphics API) and a helper thread of the renderer's own. Both take
// the next band of rows from one count, so a helper that starts late or is
// held up only leaves more bands to the caller: the picture never waits for
// it beyond the one band it is converting.
// - Banded (ConvertPictureInBands): the caller hands every band to the sink
//   (the upload); the helper's bands come to it through a few slots.
// - Whole (ConvertPicture): each thread copies its bands into the rows it is
//   given (mapped texture memory), from the cache where they were converted.
//
// Each band is converted as a picture of its own, exactly as the rows of the
// whole picture's conversion: planar YUV 4:2:0 to 32-bit pixels depends on
// each row pair's own source rows; NV12 goes through libswscale's scaler,
// whose chroma filter reads the chroma rows around, so an NV12 band is
// converted with a few rows more above and below (QorBandPlan::margin) and
// those are left out. The last rows, where the conversion's reads past a
// row's end would leave the frame, go through the padded copy of a
// ColorspaceConverter, on the caller's thread.
//
// Locks: m_lock guards the job and the slots' states; it is a leaf. The
// helper converts outside it, into a slot it has taken; the caller uploads
// from a ready slot outside it and gives the slot back afterwards.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "render/colorspace_converter.h"

struct QorThreadRecord;
struct SwsContext;

// How a picture is split: `bands` bands of `bandRows` rows from the top,
// converted by either thread, then the rows from tailFirstRow to the end on
// the caller's thread. Each band (and the last rows) is converted with
// `margin` rows more on either side where the picture has them (the first
// band: 2 x margin below). bands == 0: the picture is not split (another
// format, an odd size, too narrow, or too small for the handing over to
// pay); it goes through the shared converter whole.
struct QorBandPlan {
  int bandRows = 0;
  int bands = 0;
  int tailFirstRow = 0;
  int margin = 0;
  // Rows of the picture each band is converted as.
  int PictureRows() const { return bandRows + 2 * margin; }
};
QorBandPlan ParallelBandPlan(int frameFormat, int width, int height,
                             int64_t bandBytes = ColorspaceConverter::kDefaultBandBytes);

class QorParallelBands {
 public:
  QorParallelBands() = default;
  ~QorParallelBands();  // Stop
  QorParallelBands(const QorParallelBands&) = delete;
  QorParallelBands& operator=(const QorParallelBands&) = delete;

  // ConvertPictureInBands' contract (formats, results, a sink that stops
  // ends it, the rows valid until the sink returns), except that the bands
  // of a split picture come in no set order: every row still reaches the
  // sink exactly once, on the calling thread, and nothing of the frame is
  // read after the call returns. A picture that is not split, or any picture
  // when the helper thread cannot start, goes through ConvertPictureInBands.
  int ConvertPictureInBands(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height,
                            const ColorspaceConverter::BandSink& sink,
                            int64_t bandBytes = ColorspaceConverter::kDefaultBandBytes);

  // ConvertPicture's contract: the picture into dst (height rows dstStride
  // bytes apart, only the width x 4 bytes of each row written), both threads
  // writing their own bands. The same fallback.
  int ConvertPicture(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height, uint8_t* dst,
                     int dstStride);

  // Ends the helper thread (a renderer's Close); the next split picture
  // starts it again. Not while a conversion runs.
  void Stop();

  // Bands of the last picture that the helper converted (for tests and
  // benchmarks; caller's thread).
  int HelperBands() const { return m_helperBands; }

 private:
  static constexpr int kSlots = 4;
  struct Slot {
    std::vector<uint8_t> pixels;
    int band = -1;
  };
  enum class SlotState { kFree, kConverting, kReady };

  static int HelperMain(void* self);
  void HelperLoop();
  // The plan of this picture, its contexts and converters made, the helper
  // started; bands == 0 when the picture goes the shared converter's way.
  QorBandPlan Ready(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height,
                    int64_t bandBytes);
  // Makes the two band contexts and the tail converter for this picture;
  // false (logged) when libswscale cannot.
  bool Prepare(QorPixelOrder order, int frameFormat, int width, int height, const QorBandPlan& plan);
  // Both threads on the job: bands to `sink` (dst null) or into dst.
  int Run(const QorBandPlan& plan, int frameFormat, const uint8_t* data, int width, int height,
          const ColorspaceConverter::BandSink& sink, int64_t bandBytes, uint8_t* dst, int dstStride);
  // Band `band` of the job into `out` with `context`; where its rows start in `out`.
  uint8_t* ConvertBand(SwsContext* context, int band, uint8_t* out) const;
  // The job's band rows at `rows` into its destination rows.
  void WriteBand(int band, const uint8_t* rows) const;

  QorThreadRecord* m_helper = nullptr;  // caller's thread only (start, Stop)
  bool m_helperFailed = false;          // the thread could not start: no more tries until Stop

  // Made by the caller while the helper is idle; each context used by one thread.
  SwsContext* m_callerContext = nullptr;
  SwsContext* m_helperContext = nullptr;
  int m_contextWidth = 0;
  int m_contextRows = 0;
  int m_contextSrcFormat = -1;
  int m_contextFormat = -1;
  ColorspaceConverter m_tail;
  std::vector<uint8_t> m_callerBand;
  int m_stride = 0;  // bytes per converted row in the bands

  std::mutex m_lock;
  std::condition_variable m_helperCond;  // a job posted, a slot freed, quit
  std::condition_variable m_callerCond;  // a slot ready, the helper's band done
  // Guarded by m_lock: the job (planes, plan; active while the caller is in
  // ConvertPictureInBands), the next band to take, the slots.
  bool m_quit = false;
  bool m_active = false;
  const uint8_t* m_planes[3] = {nullptr, nullptr, nullptr};
  int m_width = 0;
  int m_chromaStride = 0;
  bool m_nv12 = false;
  uint8_t* m_dst = nullptr;  // the whole road's rows (null: banded road)
  int m_dstStride = 0;
  QorBandPlan m_plan;
  int m_next = 0;
  Slot m_slots[kSlots];
  SlotState m_states[kSlots] = {SlotState::kFree, SlotState::kFree, SlotState::kFree, SlotState::kFree};
  int m_readyOrder[kSlots] = {0, 0, 0, 0};  // slots ready, in the order they became so
  int m_readyCount = 0;
  bool m_helperConverting = false;
  int m_helperBands = 0;
};
