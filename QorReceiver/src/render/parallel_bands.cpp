#include "render/parallel_bands.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/qor_records.h"
#include "core/thread_record.h"
#include "tamrel_logger.h"

namespace {

// Below this many pixels a planar picture converts in about a quarter of a
// millisecond: handing bands over costs more than it saves.
constexpr int64_t kMinParallelPixels = 1280 * 720;
// Narrower rows are converted from the converter's padded copy.
constexpr int kMinParallelWidth = 128;
// NV12: rows converted above and below a band for the scaler's chroma
// filter (it reads one chroma row, two picture rows, on either side: two
// chroma rows are kept), and the least rows of a band, so that the margins
// cost an eighth of the conversion at most.
constexpr int kNv12Margin = 4;
constexpr int kMinNv12BandRows = 64;

// `rows` rows of rowBytes bytes from src into dst.
void CopyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int rows, size_t rowBytes) {
  for (int y = 0; y < rows; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * dstStride, src + static_cast<size_t>(y) * srcStride, rowBytes);
}

}  // namespace

QorBandPlan ParallelBandPlan(int frameFormat, int width, int height, int64_t bandBytes) {
  QorBandPlan plan;
  if (frameFormat != QOR_FRAME_YUV420P && frameFormat != QOR_FRAME_NV12) return plan;
  if (width < kMinParallelWidth || height < 4 || (width & 1) || (height & 1)) return plan;
  if (static_cast<int64_t>(width) * height < kMinParallelPixels) return plan;
  const bool nv12 = frameFormat == QOR_FRAME_NV12;
  const int margin = nv12 ? kNv12Margin : 0;
  const int bandRows = nv12 ? std::max(ColorspaceConverter::BandRows(width, bandBytes), kMinNv12BandRows)
                            : ColorspaceConverter::BandRows(width, bandBytes);
  // The last two rows at least, and a band's margin below it, are left to
  // the padded copy.
  const int bands = (height - 2 - margin) / bandRows;
  if (bands < 2) return plan;
  plan.bandRows = bandRows;
  plan.bands = bands;
  plan.tailFirstRow = bands * bandRows;
  plan.margin = margin;
  return plan;
}

QorParallelBands::~QorParallelBands() {
  Stop();
  sws_freeContext(m_callerContext);
  sws_freeContext(m_helperContext);
}

void QorParallelBands::Stop() {
  if (!m_helper) {
    m_helperFailed = false;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_quit = true;
  }
  m_helperCond.notify_all();
  JoinThread(m_helper);
  m_helper = nullptr;
  m_helperFailed = false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_quit = false;
}

int QorParallelBands::HelperMain(void* self) {
  static_cast<QorParallelBands*>(self)->HelperLoop();
  return 0;
}

namespace {
constexpr uint64_t kLow32 = 0xffffffffu;
}  // namespace

int QorParallelBands::TakeBand() {
  const uint64_t taken = m_next.fetch_add(1);
  const uint64_t job = m_job.load();
  if ((taken >> 32) != (job >> 32) || (taken & kLow32) >= (job & kLow32)) return -1;
  return static_cast<int>(taken & kLow32);
}

bool QorParallelBands::BandsLeft() const {
  const uint64_t next = m_next.load();
  const uint64_t job = m_job.load();
  return (next >> 32) == (job >> 32) && (next & kLow32) < (job & kLow32);
}

void QorParallelBands::CloseJob() {
  const uint64_t job = m_job.load();
  m_next.store(job);  // its number, and the band count: none left
}

int QorParallelBands::TakeFreeSlot() {
  for (;;) {
    if (!BandsLeft()) return -1;
    for (int i = 0; i < kSlots; ++i)
      if (m_slots[i].state.load(std::memory_order_acquire) == kFree) return i;
    std::this_thread::yield();  // the caller is uploading from every slot
  }
}

void QorParallelBands::HelperLoop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_helperCond.wait(lock, [&] { return m_quit || m_picture != seen; });
      if (m_quit) return;
      seen = m_picture;
    }
    for (;;) {
      const int slot = TakeFreeSlot();
      if (slot < 0) break;
      // Held before the band is taken: a caller that finds every band taken
      // and nothing held knows that nothing more of its frame is read.
      m_helperHolds.store(1);
      const int band = TakeBand();
      if (band < 0) {
        m_helperHolds.store(0);
        break;
      }
      Slot& mine = m_slots[slot];
      mine.state.store(kHelpers, std::memory_order_relaxed);
      if (m_dst) {
        ConvertIntoDst(m_helperContext, band, mine.pixels.data());
        mine.state.store(kFree, std::memory_order_release);
      } else {
        ConvertBand(m_helperContext, band, mine.pixels.data(), m_stride);
        mine.band = band;
        mine.state.store(kReady, std::memory_order_release);
      }
      m_helperBands.fetch_add(1);
      m_helperHolds.store(0);
    }
  }
}

bool QorParallelBands::Prepare(QorPixelOrder order, const QorPicture& picture, const QorBandPlan& plan) {
  const int width = picture.width, height = picture.height;
  const int srcFormat = picture.format == QOR_FRAME_NV12 ? QOR_SWS_NV12 : QOR_SWS_YUV420P;
  const int dstFormat = order == QorPixelOrder::kRgba ? QOR_SWS_RGBA : QOR_SWS_BGRA;
  const int pictureRows = plan.PictureRows();
  if (m_contextWidth != width || m_contextRows != pictureRows || m_contextSrcFormat != srcFormat ||
      m_contextFormat != dstFormat || m_contextMatrix != picture.colorMatrix ||
      m_contextFullRange != picture.fullRange) {
    sws_freeContext(m_callerContext);
    sws_freeContext(m_helperContext);
    m_callerContext = m_helperContext = nullptr;
    m_contextWidth = m_contextRows = 0;
    m_contextSrcFormat = m_contextFormat = -1;
    for (SwsContext** context : {&m_callerContext, &m_helperContext})
      *context = MakeConversionContext(width, pictureRows, srcFormat, dstFormat, picture.colorMatrix,
                                       picture.fullRange);
    if (!m_callerContext || !m_helperContext) {
      TAMREL_LOG(TAMREL_LOG_ERROR, "QorParallelBands::Prepare", "sws_getContext failed: width=%d, rows=%d", width,
                 pictureRows);
      return false;
    }
    m_contextWidth = width;
    m_contextRows = pictureRows;
    m_contextSrcFormat = srcFormat;
    m_contextFormat = dstFormat;
    m_contextMatrix = picture.colorMatrix;
    m_contextFullRange = picture.fullRange;
    m_stride = static_cast<int>(ColorspaceConverter::PaddedRowBytes(width));
    const size_t bandBytes = static_cast<size_t>(m_stride) * static_cast<size_t>(pictureRows);
    m_callerBand.assign(bandBytes, 0);
    for (Slot& slot : m_slots) slot.pixels.assign(bandBytes, 0);
  }
  const int tailRows = height - plan.tailFirstRow + plan.margin;
  if (m_tail.Width() != width || m_tail.Height() != tailRows || m_tail.DstFormat() != dstFormat ||
      m_tail.SrcFormat() != srcFormat || m_tail.ColorMatrix() != picture.colorMatrix ||
      m_tail.FullRange() != picture.fullRange)
    return m_tail.Init(width, tailRows, srcFormat, dstFormat, picture.colorMatrix, picture.fullRange) == 0;
  return true;
}

QorBandPlan QorParallelBands::Ready(QorPixelOrder order, const QorPicture& picture, int64_t bandBytes) {
  m_helperBands = 0;
  const QorBandPlan plan = picture.planes[0]
                               ? ParallelBandPlan(picture.format, picture.width, picture.height, bandBytes)
                               : QorBandPlan{};
  if (plan.bands == 0 || m_helperFailed || !Prepare(order, picture, plan)) return QorBandPlan{};
  if (!m_helper) {
    m_helper = StartThread("convert thread", HelperMain, this);
    if (!m_helper) {
      TAMREL_LOG(TAMREL_LOG_WARNING, "QorParallelBands::Ready",
                 "no convert thread: pictures are converted on the caller's thread only");
      m_helperFailed = true;
      return QorBandPlan{};
    }
  }
  return plan;
}

void QorParallelBands::PlanesFrom(int row, const uint8_t* planes[3]) const {
  planes[0] = m_planes[0] + static_cast<size_t>(row) * static_cast<size_t>(m_strides[0]);
  planes[1] = m_planes[1] + static_cast<size_t>(row / 2) * static_cast<size_t>(m_strides[1]);
  planes[2] = m_nv12 ? nullptr : m_planes[2] + static_cast<size_t>(row / 2) * static_cast<size_t>(m_strides[2]);
}

uint8_t* QorParallelBands::ConvertBand(SwsContext* context, int band, uint8_t* out, int outStride) const {
  // The job's fields are read without a lock: they are set before the band
  // is taken and stay until every band taken is done.
  const int firstRow = band * m_plan.bandRows;
  const int pictureFirst = std::max(0, firstRow - m_plan.margin);
  const uint8_t* source[4] = {nullptr, nullptr, nullptr, nullptr};
  PlanesFrom(pictureFirst, source);
  const int sourceStride[4] = {m_strides[0], m_strides[1], m_nv12 ? 0 : m_strides[2], 0};
  uint8_t* target[4] = {out, nullptr, nullptr, nullptr};
  const int targetStride[4] = {outStride, 0, 0, 0};
  sws_scale(context, source, sourceStride, 0, m_plan.PictureRows(), target, targetStride);
  return out + static_cast<size_t>(firstRow - pictureFirst) * static_cast<size_t>(outStride);
}

void QorParallelBands::WriteBand(int band, const uint8_t* rows) const {
  const size_t firstRow = static_cast<size_t>(band) * static_cast<size_t>(m_plan.bandRows);
  CopyRows(m_dst + firstRow * static_cast<size_t>(m_dstStride), static_cast<size_t>(m_dstStride), rows,
           static_cast<size_t>(m_stride), m_plan.bandRows, static_cast<size_t>(m_width) * 4);
}

void QorParallelBands::ConvertIntoDst(SwsContext* context, int band, uint8_t* scratch) const {
  if (m_inPlace) {
    const size_t firstRow = static_cast<size_t>(band) * static_cast<size_t>(m_plan.bandRows);
    ConvertBand(context, band, m_dst + firstRow * static_cast<size_t>(m_dstStride), m_dstStride);
  } else {
    WriteBand(band, ConvertBand(context, band, scratch, m_stride));
  }
}

int QorParallelBands::ConvertPictureInBands(QorPixelOrder order, int frameFormat, const uint8_t* data, int width,
                                            int height, const ColorspaceConverter::BandSink& sink,
                                            int64_t bandBytes) {
  return ConvertPictureInBands(order, PackedPicture(data, frameFormat, width, height), sink, bandBytes);
}

int QorParallelBands::ConvertPictureInBands(QorPixelOrder order, const QorPicture& picture,
                                            const ColorspaceConverter::BandSink& sink, int64_t bandBytes) {
  const QorBandPlan plan = Ready(order, picture, bandBytes);
  if (plan.bands == 0) return ::ConvertPictureInBands(order, picture, sink, bandBytes);
  return Run(plan, picture, sink, bandBytes, nullptr, 0);
}

int QorParallelBands::ConvertPicture(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height,
                                     uint8_t* dst, int dstStride) {
  return ConvertPicture(order, PackedPicture(data, frameFormat, width, height), dst, dstStride);
}

int QorParallelBands::ConvertPicture(QorPixelOrder order, const QorPicture& picture, uint8_t* dst, int dstStride) {
  const int width = picture.width;
  const QorBandPlan plan = (dst && dstStride >= width * 4)
                               ? Ready(order, picture, ColorspaceConverter::kDefaultBandBytes)
                               : QorBandPlan{};
  if (plan.bands == 0) return ::ConvertPicture(order, picture, dst, dstStride);
  // The bands come straight into dst; the sink takes the last rows.
  return Run(
      plan, picture,
      [&](int firstRow, int rows, uint8_t* pixels, int stride) {
        CopyRows(dst + static_cast<size_t>(firstRow) * static_cast<size_t>(dstStride), static_cast<size_t>(dstStride),
                 pixels, static_cast<size_t>(stride), rows, static_cast<size_t>(width) * 4);
        return 0;
      },
      ColorspaceConverter::kDefaultBandBytes, dst, dstStride);
}

int QorParallelBands::ReadySlot() {
  int found = -1;
  for (int i = 0; i < kSlots; ++i)
    if (m_slots[i].state.load(std::memory_order_acquire) == kReady && (found < 0 || m_slots[i].band < m_slots[found].band))
      found = i;
  return found;
}

int QorParallelBands::Run(const QorBandPlan& plan, const QorPicture& picture,
                          const ColorspaceConverter::BandSink& sink, int64_t bandBytes, uint8_t* dst, int dstStride) {
  const int width = picture.width;
  const bool nv12 = picture.format == QOR_FRAME_NV12;
  // The job, then the count that opens it (no band of the picture before it
  // is taken has been held since the last one ended).
  for (int i = 0; i < 3; ++i) {
    m_planes[i] = picture.planes[i];
    m_strides[i] = picture.strides[i];
  }
  m_width = width;
  m_nv12 = nv12;
  m_dst = dst;
  m_dstStride = dstStride;
  // Planar rows whose conversion writes exactly their pixels (the fast
  // path writes whole blocks of 16 pixels) are converted in place.
  m_inPlace = dst && plan.margin == 0 && ColorspaceConverter::PaddedRowBytes(width) == static_cast<int64_t>(width) * 4;
  m_plan = plan;
  ++m_jobNumber;
  m_job.store(static_cast<uint64_t>(m_jobNumber) << 32 | static_cast<uint32_t>(plan.bands));
  m_next.store(static_cast<uint64_t>(m_jobNumber) << 32);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_picture;
  }
  m_helperCond.notify_one();

  bool stopped = false;
  for (;;) {
    const int slot = ReadySlot();
    if (slot >= 0) {
      // A band the helper converted: uploaded from its slot, which goes back afterwards.
      Slot& ready = m_slots[slot];
      const int firstRow = ready.band * plan.bandRows;
      uint8_t* pixels = ready.pixels.data() + static_cast<size_t>(firstRow - std::max(0, firstRow - plan.margin)) *
                                                  static_cast<size_t>(m_stride);
      const int r = stopped ? 0 : sink(firstRow, plan.bandRows, pixels, m_stride);
      ready.state.store(kFree, std::memory_order_release);
      if (r != 0) {
        stopped = true;
        CloseJob();  // nothing more is taken
      }
      continue;
    }
    const int band = stopped ? -1 : TakeBand();
    if (band >= 0) {
      if (dst) {
        ConvertIntoDst(m_callerContext, band, m_callerBand.data());
      } else if (sink(band * plan.bandRows, plan.bandRows,
                      ConvertBand(m_callerContext, band, m_callerBand.data(), m_stride), m_stride) != 0) {
        stopped = true;
        CloseJob();
      }
      continue;
    }
    // Every band is taken: done once the helper holds none and has handed
    // over every band it converted (it marks a slot ready before it lets go).
    if (m_helperHolds.load() == 0 && ReadySlot() < 0) break;
    std::this_thread::yield();  // the helper is converting its last band
  }
  if (stopped) return -1;

  // The last rows, from their margin above on; the margin's rows are left out.
  const int tailFirst = plan.tailFirstRow - plan.margin;
  const uint8_t* tailPlanes[3];
  PlanesFrom(tailFirst, tailPlanes);
  const int margin = plan.margin;
  return m_tail.ConvertPlanesInBands(
      tailPlanes, m_strides,
      [&](int firstRow, int rows, uint8_t* pixels, int stride) {
        const int skip = std::max(0, margin - firstRow);
        if (skip >= rows) return 0;
        return sink(tailFirst + firstRow + skip, rows - skip, pixels + static_cast<size_t>(skip) * stride, stride);
      },
      bandBytes);
}
