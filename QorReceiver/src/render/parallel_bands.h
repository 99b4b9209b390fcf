// QorParallelBands: a renderer's conversion spread over two threads for
// large pictures: the caller's (the host's graphics thread, which alone may
// call the graphics API) and a helper thread of the renderer's own. Both take
// the next band of rows from one count, so a helper that starts late or is
// held up only leaves more bands to the caller: the picture never waits for
// it beyond the one band it is converting.
// - Banded (ConvertPictureInBands): the caller hands every band to the sink
//   (the upload); the helper's bands come to it through a few slots.
// - Whole (ConvertPicture): each thread writes its bands into the rows it is
//   given (mapped texture memory): planar rows whose conversion writes
//   exactly their pixels (widths of a multiple of 32) in place, others from
//   the cache where they were converted.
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
// Handing over: bands are taken with one atomic count and the slots change
// hands through atomic states, with no lock per band (a lock both threads
// take at every band would have them wait for each other, and under Wine
// every such wait is a server call). m_lock and m_helperCond only wake the
// idle helper for a new picture (one notification per picture) or to quit;
// within a picture the helper waiting for a free slot, and the caller
// waiting at the end for the band the helper holds, yield the processor
// (each a wait of one band's conversion or upload). m_lock is a leaf.
#pragma once
#include <atomic>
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
  // The same for a picture at its own strides and colour.
  int ConvertPictureInBands(QorPixelOrder order, const QorPicture& picture, const ColorspaceConverter::BandSink& sink,
                            int64_t bandBytes = ColorspaceConverter::kDefaultBandBytes);

  // ConvertPicture's contract: the picture into dst (height rows dstStride
  // bytes apart, only the width x 4 bytes of each row written), both threads
  // writing their own bands. The same fallback.
  int ConvertPicture(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height, uint8_t* dst,
                     int dstStride);
  int ConvertPicture(QorPixelOrder order, const QorPicture& picture, uint8_t* dst, int dstStride);

  // Ends the helper thread (a renderer's Close); the next split picture
  // starts it again. Not while a conversion runs.
  void Stop();

  // Bands of the last picture that the helper converted (for tests and
  // benchmarks; caller's thread).
  int HelperBands() const { return m_helperBands.load(); }

 private:
  static constexpr int kSlots = 4;
  // A slot's hands: free (the helper may take it), the helper's (converting
  // into it), ready (the band in it waits for the caller, who gives it back).
  enum SlotState : int { kFree, kHelpers, kReady };
  struct Slot {
    std::vector<uint8_t> pixels;
    int band = -1;  // written by the helper before the slot is ready
    std::atomic<int> state{kFree};
  };

  static int HelperMain(void* self);
  void HelperLoop();
  // The plan of this picture, its contexts and converters made, the helper
  // started; bands == 0 when the picture goes the shared converter's way.
  QorBandPlan Ready(QorPixelOrder order, const QorPicture& picture, int64_t bandBytes);
  // Makes the two band contexts and the tail converter for this picture;
  // false (logged) when libswscale cannot.
  bool Prepare(QorPixelOrder order, const QorPicture& picture, const QorBandPlan& plan);
  // The next band of the picture (either thread), -1 when none is left.
  int TakeBand();
  // Whether a band is left to take.
  bool BandsLeft() const;
  // Takes nothing more of this picture (a sink that stopped).
  void CloseJob();
  // A free slot for the helper, waiting while the caller uploads from all
  // of them; -1 once no band is left to take.
  int TakeFreeSlot();
  // The ready slot of the lowest band, -1 when none is ready.
  int ReadySlot();
  // Both threads on the job: bands to `sink` (dst null) or into dst.
  int Run(const QorBandPlan& plan, const QorPicture& picture, const ColorspaceConverter::BandSink& sink,
          int64_t bandBytes, uint8_t* dst, int dstStride);
  // The job's planes from picture row `row` on (an even row).
  void PlanesFrom(int row, const uint8_t* planes[3]) const;
  // Band `band` of the job into `out` (rows outStride bytes apart) with
  // `context`; where the band's rows start in `out` (after a margin).
  uint8_t* ConvertBand(SwsContext* context, int band, uint8_t* out, int outStride) const;
  // The job's band rows at `rows` into its destination rows.
  void WriteBand(int band, const uint8_t* rows) const;
  // The whole road: band `band` into the destination rows, in place or
  // through `scratch`.
  void ConvertIntoDst(SwsContext* context, int band, uint8_t* scratch) const;

  QorThreadRecord* m_helper = nullptr;  // caller's thread only (start, Stop)
  bool m_helperFailed = false;          // the thread could not start: no more tries until Stop

  // Made by the caller while the helper is idle; each context used by one thread.
  SwsContext* m_callerContext = nullptr;
  SwsContext* m_helperContext = nullptr;
  int m_contextWidth = 0;
  int m_contextRows = 0;
  int m_contextSrcFormat = -1;
  int m_contextFormat = -1;
  int m_contextMatrix = QOR_COLOR_BT601;
  bool m_contextFullRange = false;
  ColorspaceConverter m_tail;
  std::vector<uint8_t> m_callerBand;
  int m_stride = 0;  // bytes per converted row in the bands

  std::mutex m_lock;
  std::condition_variable m_helperCond;  // a new picture, or quit
  bool m_quit = false;                   // guarded by m_lock
  uint64_t m_picture = 0;                // guarded by m_lock: counts the pictures handed to the helper

  // The job: written by the caller before it sets m_next to 0 for the
  // picture, read by the helper after it has taken a band (the count's
  // order makes them visible) and left alone until no band is held.
  const uint8_t* m_planes[3] = {nullptr, nullptr, nullptr};
  int m_strides[3] = {0, 0, 0};
  int m_width = 0;
  bool m_nv12 = false;
  uint8_t* m_dst = nullptr;  // the whole road's rows (null: banded road)
  int m_dstStride = 0;
  bool m_inPlace = false;  // the whole road's bands converted straight into m_dst
  QorBandPlan m_plan;
  // The picture's number (high 32 bits) and its bands (low 32 bits), set
  // before m_next opens the picture; m_next: the same number and the next
  // band to take. A band is taken when the number taken with it is the
  // picture's and the band is below the count: a helper that comes late from
  // the picture before takes nothing of this one.
  std::atomic<uint64_t> m_job{0};
  std::atomic<uint64_t> m_next{0};
  uint32_t m_jobNumber = 0;  // caller's thread
  // 1 from before the helper takes a band until it is done with it (converted
  // into a slot it has handed over, or written): the caller returns only
  // once this is 0 with every band taken.
  std::atomic<int> m_helperHolds{0};
  std::atomic<int> m_helperBands{0};
  Slot m_slots[kSlots];
};
