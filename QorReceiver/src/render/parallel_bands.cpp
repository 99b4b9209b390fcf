#include "render/parallel_bands.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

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

void QorParallelBands::HelperLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    int slot = -1;
    m_helperCond.wait(lock, [&] {
      if (m_quit) return true;
      if (!m_active || m_next >= m_plan.bands) return false;
      for (int i = 0; i < kSlots && slot < 0; ++i)
        if (m_states[i] == SlotState::kFree) slot = i;
      return slot >= 0;
    });
    if (m_quit) return;
    const int band = m_next++;
    m_states[slot] = SlotState::kConverting;
    m_slots[slot].band = band;
    m_helperConverting = true;
    const bool write = m_dst != nullptr;
    lock.unlock();
    uint8_t* rows = ConvertBand(m_helperContext, band, m_slots[slot].pixels.data());
    if (write) WriteBand(band, rows);
    lock.lock();
    if (write) {
      m_states[slot] = SlotState::kFree;
    } else {
      m_states[slot] = SlotState::kReady;
      m_readyOrder[m_readyCount++] = slot;
    }
    ++m_helperBands;
    m_helperConverting = false;
    m_callerCond.notify_one();
  }
}

bool QorParallelBands::Prepare(QorPixelOrder order, int frameFormat, int width, int height, const QorBandPlan& plan) {
  const int srcFormat = frameFormat == QOR_FRAME_NV12 ? QOR_SWS_NV12 : QOR_SWS_YUV420P;
  const int dstFormat = order == QorPixelOrder::kRgba ? QOR_SWS_RGBA : QOR_SWS_BGRA;
  const int pictureRows = plan.PictureRows();
  if (m_contextWidth != width || m_contextRows != pictureRows || m_contextSrcFormat != srcFormat ||
      m_contextFormat != dstFormat) {
    sws_freeContext(m_callerContext);
    sws_freeContext(m_helperContext);
    m_callerContext = m_helperContext = nullptr;
    m_contextWidth = m_contextRows = 0;
    m_contextSrcFormat = m_contextFormat = -1;
    for (SwsContext** context : {&m_callerContext, &m_helperContext})
      *context = sws_getContext(width, pictureRows, static_cast<AVPixelFormat>(srcFormat), width, pictureRows,
                                static_cast<AVPixelFormat>(dstFormat), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_callerContext || !m_helperContext) {
      TAMREL_LOG(TAMREL_LOG_ERROR, "QorParallelBands::Prepare", "sws_getContext failed: width=%d, rows=%d", width,
                 pictureRows);
      return false;
    }
    m_contextWidth = width;
    m_contextRows = pictureRows;
    m_contextSrcFormat = srcFormat;
    m_contextFormat = dstFormat;
    m_stride = static_cast<int>(ColorspaceConverter::PaddedRowBytes(width));
    const size_t bandBytes = static_cast<size_t>(m_stride) * static_cast<size_t>(pictureRows);
    m_callerBand.assign(bandBytes, 0);
    for (Slot& slot : m_slots) slot.pixels.assign(bandBytes, 0);
  }
  const int tailRows = height - plan.tailFirstRow + plan.margin;
  if (m_tail.Width() != width || m_tail.Height() != tailRows || m_tail.DstFormat() != dstFormat ||
      m_tail.SrcFormat() != srcFormat)
    return m_tail.Init(width, tailRows, srcFormat, dstFormat) == 0;
  return true;
}

QorBandPlan QorParallelBands::Ready(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height,
                                    int64_t bandBytes) {
  m_helperBands = 0;
  const QorBandPlan plan = data ? ParallelBandPlan(frameFormat, width, height, bandBytes) : QorBandPlan{};
  if (plan.bands == 0 || m_helperFailed || !Prepare(order, frameFormat, width, height, plan)) return QorBandPlan{};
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

uint8_t* QorParallelBands::ConvertBand(SwsContext* context, int band, uint8_t* out) const {
  // The job's fields are read without the lock: they are set before the
  // band is taken and stay until every band taken is done.
  const int firstRow = band * m_plan.bandRows;
  const int pictureFirst = std::max(0, firstRow - m_plan.margin);
  const uint8_t* source[4] = {m_planes[0] + static_cast<size_t>(pictureFirst) * m_width,
                              m_planes[1] + static_cast<size_t>(pictureFirst / 2) * m_chromaStride,
                              m_nv12 ? nullptr : m_planes[2] + static_cast<size_t>(pictureFirst / 2) * m_chromaStride,
                              nullptr};
  const int sourceStride[4] = {m_width, m_chromaStride, m_nv12 ? 0 : m_chromaStride, 0};
  uint8_t* target[4] = {out, nullptr, nullptr, nullptr};
  const int targetStride[4] = {m_stride, 0, 0, 0};
  sws_scale(context, source, sourceStride, 0, m_plan.PictureRows(), target, targetStride);
  return out + static_cast<size_t>(firstRow - pictureFirst) * static_cast<size_t>(m_stride);
}

void QorParallelBands::WriteBand(int band, const uint8_t* rows) const {
  const size_t firstRow = static_cast<size_t>(band) * static_cast<size_t>(m_plan.bandRows);
  CopyRows(m_dst + firstRow * static_cast<size_t>(m_dstStride), static_cast<size_t>(m_dstStride), rows,
           static_cast<size_t>(m_stride), m_plan.bandRows, static_cast<size_t>(m_width) * 4);
}

int QorParallelBands::ConvertPictureInBands(QorPixelOrder order, int frameFormat, const uint8_t* data, int width,
                                            int height, const ColorspaceConverter::BandSink& sink,
                                            int64_t bandBytes) {
  const QorBandPlan plan = Ready(order, frameFormat, data, width, height, bandBytes);
  if (plan.bands == 0) return ::ConvertPictureInBands(order, frameFormat, data, width, height, sink, bandBytes);
  return Run(plan, frameFormat, data, width, height, sink, bandBytes, nullptr, 0);
}

int QorParallelBands::ConvertPicture(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height,
                                     uint8_t* dst, int dstStride) {
  const QorBandPlan plan = (dst && dstStride >= width * 4)
                               ? Ready(order, frameFormat, data, width, height, ColorspaceConverter::kDefaultBandBytes)
                               : QorBandPlan{};
  if (plan.bands == 0) return ::ConvertPicture(order, frameFormat, data, width, height, dst, dstStride);
  // The bands come straight into dst; the sink takes the last rows.
  return Run(
      plan, frameFormat, data, width, height,
      [&](int firstRow, int rows, uint8_t* pixels, int stride) {
        CopyRows(dst + static_cast<size_t>(firstRow) * static_cast<size_t>(dstStride), static_cast<size_t>(dstStride),
                 pixels, static_cast<size_t>(stride), rows, static_cast<size_t>(width) * 4);
        return 0;
      },
      ColorspaceConverter::kDefaultBandBytes, dst, dstStride);
}

int QorParallelBands::Run(const QorBandPlan& plan, int frameFormat, const uint8_t* data, int width, int height,
                          const ColorspaceConverter::BandSink& sink, int64_t bandBytes, uint8_t* dst, int dstStride) {
  const bool nv12 = frameFormat == QOR_FRAME_NV12;
  const uint8_t* planes[3];
  ColorspaceConverter::FramePlanes(data, nv12 ? QOR_SWS_NV12 : QOR_SWS_YUV420P, width, height, planes);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (int i = 0; i < 3; ++i) m_planes[i] = planes[i];
    m_width = width;
    m_chromaStride = nv12 ? width : width / 2;
    m_nv12 = nv12;
    m_dst = dst;
    m_dstStride = dstStride;
    m_plan = plan;
    m_next = 0;
    for (SlotState& state : m_states) state = SlotState::kFree;
    m_readyCount = 0;
    m_active = true;
  }
  m_helperCond.notify_one();

  bool stopped = false;
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    if (m_readyCount > 0) {
      // A band the helper converted: uploaded from its slot, which goes back afterwards.
      const int slot = m_readyOrder[0];
      std::copy(m_readyOrder + 1, m_readyOrder + m_readyCount, m_readyOrder);
      --m_readyCount;
      const int band = m_slots[slot].band;
      lock.unlock();
      const int firstRow = band * plan.bandRows;
      const uint8_t* pixels = m_slots[slot].pixels.data() +
                              static_cast<size_t>(firstRow - std::max(0, firstRow - plan.margin)) * m_stride;
      const int r = stopped ? 0 : sink(firstRow, plan.bandRows, const_cast<uint8_t*>(pixels), m_stride);
      lock.lock();
      m_states[slot] = SlotState::kFree;
      if (r != 0) {
        stopped = true;
        m_next = plan.bands;  // nothing more is taken
      }
      m_helperCond.notify_one();
    } else if (m_next < plan.bands) {
      const int band = m_next++;
      lock.unlock();
      uint8_t* rows = ConvertBand(m_callerContext, band, m_callerBand.data());
      int r = 0;
      if (dst)
        WriteBand(band, rows);
      else
        r = sink(band * plan.bandRows, plan.bandRows, rows, m_stride);
      lock.lock();
      if (r != 0) {
        stopped = true;
        m_next = plan.bands;
      }
    } else if (m_helperConverting) {
      m_callerCond.wait(lock, [&] { return m_readyCount > 0 || !m_helperConverting; });
    } else {
      break;
    }
  }
  // Every band is done and the helper reads nothing more of this frame.
  m_active = false;
  lock.unlock();
  if (stopped) return -1;

  // The last rows, from their margin above on; the margin's rows are left out.
  const int tailFirst = plan.tailFirstRow - plan.margin;
  const int chromaStride = nv12 ? width : width / 2;
  const uint8_t* tailPlanes[3] = {planes[0] + static_cast<size_t>(tailFirst) * width,
                                  planes[1] + static_cast<size_t>(tailFirst / 2) * chromaStride,
                                  nv12 ? nullptr : planes[2] + static_cast<size_t>(tailFirst / 2) * chromaStride};
  const int margin = plan.margin;
  return m_tail.ConvertPlanesInBands(
      tailPlanes,
      [&](int firstRow, int rows, uint8_t* pixels, int stride) {
        const int skip = std::max(0, margin - firstRow);
        if (skip >= rows) return 0;
        return sink(tailFirst + firstRow + skip, rows - skip, pixels + static_cast<size_t>(skip) * stride, stride);
      },
      bandBytes);
}
