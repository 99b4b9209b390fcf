#include "render/colorspace_converter.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/qor_records.h"
#include "tamrel_logger.h"

namespace {

// libswscale's packed-RGB fast paths write up to the next multiple of 16
// pixels of a row; rows aligned to 32 pixels leave room for that.
constexpr int kRowAlignPixels = 32;
// Readable bytes kept past every row of the converter's own source copies:
// the block reads go up to 32 bytes past a row's end.
constexpr size_t kReadSlack = 64;
// Below this width a row is too short to absorb the reads past its end, and
// the whole picture is converted from the padded copy.
constexpr int kMinInPlaceWidth = 128;
// Banded conversion: a band of converted rows is uploaded while it is still
// in the cache; the renderers choose the band's size (kDefaultBandBytes
// unless they know better). Bands shorter than this are not asked for: a
// band costs a graphics call.
constexpr int kMinBandRows = 16;
// Output rows a piece of source may leave for the next one: the bilinear
// vertical chroma filter needs the chroma row below (one row; kept larger).
constexpr int kHeldBackRows = 4;

size_t AlignUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

// Copies `rows` rows of `bytes` bytes; when `extendTo` is larger, the row's
// last `unit` bytes are repeated up to it.
void CopyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, int rows, size_t bytes,
              size_t extendTo, size_t unit) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
    if (bytes > 0) std::memcpy(out, src + static_cast<size_t>(y) * srcStride, bytes);
    for (size_t x = bytes; x < extendTo; x += unit) {
      if (bytes >= unit)
        std::memcpy(out + x, out + bytes - unit, std::min(unit, extendTo - x));
      else
        std::memset(out + x, 128, std::min(unit, extendTo - x));  // no chroma at all: grey
    }
  }
}

}  // namespace

SwsContext* MakeConversionContext(int width, int height, int srcFormat, int dstFormat, int colorMatrix,
                                  bool fullRange) {
  if (width <= 0 || height <= 0) return nullptr;
  SwsContext* context = sws_getContext(width, height, static_cast<AVPixelFormat>(srcFormat), width, height,
                                       static_cast<AVPixelFormat>(dstFormat), SWS_BILINEAR, nullptr, nullptr, nullptr);
  // libswscale's own default is BT.601 limited range: only another matrix or
  // range is set (setting it anew would leave its fast paths all the same).
  if (context && (colorMatrix != QOR_COLOR_BT601 || fullRange)) {
    const int* yuv = sws_getCoefficients(colorMatrix == QOR_COLOR_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    sws_setColorspaceDetails(context, yuv, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
  }
  return context;
}

ColorspaceConverter::~ColorspaceConverter() { sws_freeContext(m_context); }

int64_t ColorspaceConverter::PaddedRowBytes(int width) {
  return static_cast<int64_t>(AlignUp(static_cast<size_t>(std::max(width, 0)), kRowAlignPixels)) * 4;
}

int ColorspaceConverter::Init(int width, int height, int srcFormat, int dstFormat, int colorMatrix, bool fullRange) {
  m_width = width;
  m_height = height;
  m_srcFormat = srcFormat;
  m_dstFormat = dstFormat;
  m_colorMatrix = colorMatrix;
  m_fullRange = fullRange;
  sws_freeContext(m_context);
  m_context = MakeConversionContext(width, height, srcFormat, dstFormat, colorMatrix, fullRange);
  if (!m_context) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "ColorspaceConverter::Init",
               "sws_getContext failed: width=%d, height=%d, srcFormat=%d, dstFormat=%d", width, height, srcFormat,
               dstFormat);
    return -1;
  }
  // Scratch sizes depend on the picture only: made here, once per size.
  const size_t w = static_cast<size_t>(width);
  const size_t chromaRowBytes = AlignUp(srcFormat == QOR_SWS_NV12 ? w + 1 : w / 2 + 1, kRowAlignPixels) + kReadSlack;
  const size_t chromaRows = static_cast<size_t>(height) / 2 + 1;
  const size_t planes = srcFormat == QOR_SWS_NV12 ? 1 : 2;
  const bool odd = (width & 1) || (height & 1);
  m_chroma.assign(odd ? planes * chromaRowBytes * chromaRows + kReadSlack : 0, 0);
  const size_t tailRows = width < kMinInPlaceWidth ? static_cast<size_t>(height) : 3;
  const size_t lumaRowBytes = AlignUp(w, kRowAlignPixels) + kReadSlack;
  m_tail.assign(lumaRowBytes * tailRows + planes * chromaRowBytes * (tailRows / 2 + 1) + kReadSlack, 0);
  m_slack.assign(static_cast<size_t>(height) * static_cast<size_t>(kRowAlignPixels) * 4, 0);
  m_rows.clear();
  return 0;
}

int ColorspaceConverter::Convert(const uint8_t* const planes[], const int strides[], int sliceY, int sliceHeight,
                                 uint8_t* dst, int dstStride) {
  if (!m_context) return -1;
  if (m_srcFormat != QOR_SWS_YUV420P && m_srcFormat != QOR_SWS_NV12) return 0;
  const size_t rowBytes = static_cast<size_t>(m_width) * 4;
  const size_t padded = static_cast<size_t>(PaddedRowBytes(m_width));
  const size_t height = static_cast<size_t>(m_height);
  const bool inPlace = dstStride > 0 && static_cast<size_t>(dstStride) >= padded;
  const size_t slack = padded - rowBytes;
  if (sliceY == 0) {
    m_rowsDone = 0;
    if (inPlace && slack > 0) {
      for (size_t y = 0; y < height; ++y)
        std::memcpy(m_slack.data() + y * slack, dst + y * static_cast<size_t>(dstStride) + rowBytes, slack);
    }
  }
  if (!inPlace && m_rows.size() < padded * height) m_rows.assign(padded * height, 0);
  uint8_t* target[4] = {inPlace ? dst : m_rows.data(), nullptr, nullptr, nullptr};
  int targetStride[4] = {inPlace ? dstStride : static_cast<int>(padded), 0, 0, 0};
  const uint8_t* source[4] = {planes[0], planes[1], m_srcFormat == QOR_SWS_NV12 ? nullptr : planes[2], nullptr};
  int sourceStride[4] = {strides[0], strides[1], m_srcFormat == QOR_SWS_NV12 ? 0 : strides[2], 0};
  int written = sws_scale(m_context, source, sourceStride, sliceY, sliceHeight, target, targetStride);
  if (written < 0) return -1;
  const size_t first = static_cast<size_t>(m_rowsDone);
  const size_t last = std::min(height, first + static_cast<size_t>(written));
  for (size_t y = first; y < last; ++y) {
    uint8_t* out = dst + y * static_cast<size_t>(dstStride);
    if (!inPlace)
      std::memcpy(out, m_rows.data() + y * padded, rowBytes);
    else if (slack > 0)
      std::memcpy(out + rowBytes, m_slack.data() + y * slack, slack);
  }
  m_rowsDone = static_cast<int>(last);
  return 0;
}

void ColorspaceConverter::FramePlanes(const uint8_t* data, int srcFormat, int width, int height,
                                      const uint8_t* planes[3]) {
  const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
  planes[0] = data;
  planes[1] = data + lumaBytes;
  planes[2] = srcFormat == QOR_SWS_NV12
                  ? nullptr
                  : data + lumaBytes + static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
}

void ColorspaceConverter::FrameStrides(int srcFormat, int width, int strides[3]) {
  strides[0] = width;
  strides[1] = srcFormat == QOR_SWS_NV12 ? width : width / 2;
  strides[2] = srcFormat == QOR_SWS_NV12 ? 0 : width / 2;
}

int ColorspaceConverter::PrepareSlices(const uint8_t* const planes[3], const int strides[3], Slice slices[2]) {
  const bool nv12 = m_srcFormat == QOR_SWS_NV12;
  const int w = m_width;
  const int h = m_height;
  // Chroma as the frames hold it (rounded down) and as the conversion reads it (rounded up).
  const int cw = w / 2;
  const int ch = h / 2;
  const int needRows = (h + 1) / 2;
  const size_t frameChromaBytes = nv12 ? static_cast<size_t>(cw) * 2 : static_cast<size_t>(cw);
  const size_t frameChromaStrides[2] = {static_cast<size_t>(strides[1]), nv12 ? 0 : static_cast<size_t>(strides[2])};
  const size_t lumaStride = static_cast<size_t>(strides[0]);
  const size_t needChromaBytes = nv12 ? static_cast<size_t>((w + 1) / 2) * 2 : static_cast<size_t>((w + 1) / 2);
  const size_t chromaRowBytes = AlignUp(nv12 ? static_cast<size_t>(w) + 1 : static_cast<size_t>(w) / 2 + 1,
                                        kRowAlignPixels) + kReadSlack;
  const int planeCount = nv12 ? 1 : 2;
  const uint8_t* const data = planes[0];
  const uint8_t* frameChroma[2] = {planes[1], nv12 ? nullptr : planes[2]};
  const size_t unit = nv12 ? 2 : 1;

  // The chroma planes the conversion reads: the frame's own, or (odd sizes)
  // copies rounded up with the last column and row repeated.
  const uint8_t* chroma[2] = {frameChroma[0], frameChroma[1]};
  size_t chromaStride[2] = {frameChromaStrides[0], frameChromaStrides[1]};
  const bool extended = !m_chroma.empty();
  if (extended) {
    for (int p = 0; p < planeCount; ++p) {
      uint8_t* plane = m_chroma.data() + static_cast<size_t>(p) * chromaRowBytes * (static_cast<size_t>(ch) + 1);
      CopyRows(plane, chromaRowBytes, frameChroma[p], frameChromaStrides[p], ch, frameChromaBytes, needChromaBytes,
               unit);
      for (int y = ch; y < needRows; ++y) {
        if (ch > 0)
          std::memcpy(plane + y * chromaRowBytes, plane + (ch - 1) * chromaRowBytes, needChromaBytes);
        else
          std::memset(plane + y * chromaRowBytes, 128, needChromaBytes);
      }
      chroma[p] = plane;
      chromaStride[p] = chromaRowBytes;
    }
  }

  // Rows [0, split) straight from the frame, the rest from the padded copy.
  // The split is on an even row, leaving the last two rows (three when the
  // height is odd), and a row read past its end reaches the next row.
  int count = 0;
  const int split = (w < kMinInPlaceWidth || h < 4) ? 0 : ((h - 2) & ~1);
  if (split > 0) {
    slices[count++] = Slice{{data, chroma[0], chroma[1]},
                            {static_cast<int>(lumaStride), static_cast<int>(chromaStride[0]),
                             static_cast<int>(chromaStride[1])},
                            0,
                            split};
  }
  const int tailRows = h - split;
  const int tailChromaFirst = split / 2;
  const int tailChromaRows = needRows - tailChromaFirst;
  const size_t lumaRowBytes = AlignUp(static_cast<size_t>(w), kRowAlignPixels) + kReadSlack;
  uint8_t* tailLuma = m_tail.data();
  CopyRows(tailLuma, lumaRowBytes, data + static_cast<size_t>(split) * lumaStride, lumaStride, tailRows,
           static_cast<size_t>(w), 0, 1);
  Slice& tail = slices[count++];
  tail = Slice{{tailLuma, nullptr, nullptr}, {static_cast<int>(lumaRowBytes), 0, 0}, split, tailRows};
  uint8_t* tailChroma = tailLuma + lumaRowBytes * static_cast<size_t>(tailRows);
  for (int p = 0; p < planeCount; ++p) {
    if (extended) {
      tail.planes[1 + p] = chroma[p] + static_cast<size_t>(tailChromaFirst) * chromaRowBytes;
    } else {
      uint8_t* plane = tailChroma + static_cast<size_t>(p) * chromaRowBytes * static_cast<size_t>(tailChromaRows);
      CopyRows(plane, chromaRowBytes, chroma[p] + static_cast<size_t>(tailChromaFirst) * frameChromaStrides[p],
               frameChromaStrides[p], tailChromaRows, frameChromaBytes, 0, unit);
      tail.planes[1 + p] = plane;
    }
    tail.strides[1 + p] = static_cast<int>(chromaRowBytes);
  }
  return count;
}

int ColorspaceConverter::ConvertFrame(const uint8_t* data, uint8_t* dst, int dstStride) {
  if (!data) return -1;
  const uint8_t* planes[3];
  int strides[3];
  FramePlanes(data, m_srcFormat, m_width, m_height, planes);
  FrameStrides(m_srcFormat, m_width, strides);
  return ConvertPlanes(planes, strides, dst, dstStride);
}

int ColorspaceConverter::ConvertPlanes(const uint8_t* const planes[3], const int strides[3], uint8_t* dst,
                                       int dstStride) {
  if (!m_context) return -1;
  if (!planes[0] || !dst || dstStride < m_width * 4) return -1;
  Slice slices[2];
  const int count = PrepareSlices(planes, strides, slices);
  for (int i = 0; i < count; ++i)
    if (Convert(slices[i].planes, slices[i].strides, slices[i].y, slices[i].rows, dst, dstStride) < 0) return -1;
  return 0;
}

int ColorspaceConverter::BandRows(int width, int64_t bandBytes) {
  const int64_t rowBytes = std::max<int64_t>(PaddedRowBytes(width), 1);
  const int64_t rows = std::max<int64_t>(std::min<int64_t>(bandBytes, INT32_MAX) / rowBytes, kMinBandRows);
  return static_cast<int>(rows & ~int64_t{1});
}

int ColorspaceConverter::ConvertFrameInBands(const uint8_t* data, const BandSink& sink, int64_t bandBytes) {
  if (!data) return -1;
  const uint8_t* planes[3];
  FramePlanes(data, m_srcFormat, m_width, m_height, planes);
  return ConvertPlanesInBands(planes, sink, bandBytes);
}

int ColorspaceConverter::ConvertPlanesInBands(const uint8_t* const planes[3], const BandSink& sink,
                                              int64_t bandBytes) {
  int strides[3];
  FrameStrides(m_srcFormat, m_width, strides);
  return ConvertPlanesInBands(planes, strides, sink, bandBytes);
}

int ColorspaceConverter::ConvertPlanesInBands(const uint8_t* const planes[3], const int strides[3],
                                              const BandSink& sink, int64_t bandBytes) {
  if (!m_context || !planes[0]) return -1;
  if (m_srcFormat != QOR_SWS_YUV420P && m_srcFormat != QOR_SWS_NV12) return -1;
  const int stride = static_cast<int>(PaddedRowBytes(m_width));
  Slice slices[2];
  const int count = PrepareSlices(planes, strides, slices);
  // Room for a band of source rows and for the rows the vertical chroma
  // filter held back from the band before (one; a few to spare); a picture
  // converted whole from the padded copy (narrow or very short pictures)
  // goes through as one band.
  const int bandRows = std::min(BandRows(m_width, bandBytes), m_height + 1);
  const int capacity = std::max(bandRows + kHeldBackRows, slices[count - 1].rows + kHeldBackRows);
  const size_t bandStore = static_cast<size_t>(stride) * static_cast<size_t>(capacity);
  if (m_band.size() < bandStore) m_band.assign(bandStore, 0);
  m_rowsDone = 0;
  for (int i = 0; i < count; ++i) {
    const Slice& slice = slices[i];
    for (int y = 0; y < slice.rows;) {
      // Whole chroma rows: every piece but the slice's last starts and ends
      // on an even row. Output row r needs luma row r (same height), so a
      // call writes no row at or past the end of its piece: the band holds
      // rows m_rowsDone .. y + rows.
      int rows = std::min(slice.rows - y, capacity - (slice.y + y - m_rowsDone));
      if (y + rows < slice.rows) rows &= ~1;
      if (rows <= 0) return -1;
      const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
      int strides[4] = {slice.strides[0], slice.strides[1], 0, 0};
      planes[0] = slice.planes[0] + static_cast<size_t>(y) * slice.strides[0];
      planes[1] = slice.planes[1] + static_cast<size_t>(y / 2) * slice.strides[1];
      if (m_srcFormat != QOR_SWS_NV12) {
        planes[2] = slice.planes[2] + static_cast<size_t>(y / 2) * slice.strides[2];
        strides[2] = slice.strides[2];
      }
      // libswscale writes output row r at dst + r x stride: the band's first
      // row stands for row m_rowsDone of the picture.
      const uintptr_t base = reinterpret_cast<uintptr_t>(m_band.data()) -
                             static_cast<uintptr_t>(m_rowsDone) * static_cast<uintptr_t>(stride);
      uint8_t* target[4] = {reinterpret_cast<uint8_t*>(base), nullptr, nullptr, nullptr};
      int targetStride[4] = {stride, 0, 0, 0};
      const int written = sws_scale(m_context, planes, strides, slice.y + y, rows, target, targetStride);
      if (written < 0 || written > capacity || m_rowsDone + written > m_height) return -1;
      if (written > 0 && sink(m_rowsDone, written, m_band.data(), stride) != 0) return -1;
      m_rowsDone += written;
      y += rows;
    }
  }
  return m_rowsDone == m_height ? 0 : -1;
}

namespace {

// The three process-wide converters, made on first use and kept until the
// process ends. The lock serialises every use: one renderer converts at a
// time, whichever player and thread it draws for.
std::mutex g_convertersLock;
ColorspaceConverter* g_planarConverter = nullptr;      // YUV420P to RGBA or BGRA (guarded)
ColorspaceConverter* g_nv12OpenglConverter = nullptr;  // NV12 to RGBA (guarded)
ColorspaceConverter* g_nv12D3dConverter = nullptr;     // NV12 to BGRA (guarded)

}  // namespace

namespace {

// The converter serving this picture under g_convertersLock, made anew for
// another size or formats; null when libswscale cannot make it (the slot
// emptied so that the next picture tries again). 1 in *unconverted for a
// frame format that is not converted.
ColorspaceConverter* ConverterFor(QorPixelOrder order, int frameFormat, int width, int height, int colorMatrix,
                                  bool fullRange, bool* unconverted) {
  int srcFormat;
  ColorspaceConverter** slot;
  *unconverted = false;
  if (frameFormat == QOR_FRAME_YUV420P) {
    srcFormat = QOR_SWS_YUV420P;
    slot = &g_planarConverter;
  } else if (frameFormat == QOR_FRAME_NV12) {
    srcFormat = QOR_SWS_NV12;
    slot = order == QorPixelOrder::kRgba ? &g_nv12OpenglConverter : &g_nv12D3dConverter;
  } else {
    *unconverted = true;
    return nullptr;
  }
  const int dstFormat = order == QorPixelOrder::kRgba ? QOR_SWS_RGBA : QOR_SWS_BGRA;
  if (!*slot) *slot = new ColorspaceConverter();
  ColorspaceConverter* converter = *slot;
  // The formats count as much as the size: the planar converter serves
  // OpenGL (RGBA) and Direct3D (BGRA) renderers alike.
  if (converter->Width() != width || converter->Height() != height || converter->SrcFormat() != srcFormat ||
      converter->DstFormat() != dstFormat || converter->ColorMatrix() != colorMatrix ||
      converter->FullRange() != fullRange) {
    if (converter->Init(width, height, srcFormat, dstFormat, colorMatrix, fullRange) < 0) {
      delete converter;
      *slot = nullptr;
      return nullptr;
    }
  }
  return converter;
}

}  // namespace

int ConvertPicture(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height, uint8_t* dst,
                   int dstStride) {
  return ConvertPicture(order, PackedPicture(data, frameFormat, width, height), dst, dstStride);
}

int ConvertPicture(QorPixelOrder order, const QorPicture& picture, uint8_t* dst, int dstStride) {
  std::lock_guard<std::mutex> lock(g_convertersLock);
  bool unconverted = false;
  ColorspaceConverter* converter = ConverterFor(order, picture.format, picture.width, picture.height,
                                                picture.colorMatrix, picture.fullRange, &unconverted);
  if (unconverted) return 1;
  if (!converter) return -1;
  return converter->ConvertPlanes(picture.planes, picture.strides, dst, dstStride);
}

int ConvertPictureInBands(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height,
                          const ColorspaceConverter::BandSink& sink, int64_t bandBytes) {
  return ConvertPictureInBands(order, PackedPicture(data, frameFormat, width, height), sink, bandBytes);
}

int ConvertPictureInBands(QorPixelOrder order, const QorPicture& picture, const ColorspaceConverter::BandSink& sink,
                          int64_t bandBytes) {
  std::lock_guard<std::mutex> lock(g_convertersLock);
  bool unconverted = false;
  ColorspaceConverter* converter = ConverterFor(order, picture.format, picture.width, picture.height,
                                                picture.colorMatrix, picture.fullRange, &unconverted);
  if (unconverted) return 1;
  if (!converter) return -1;
  return converter->ConvertPlanesInBands(picture.planes, picture.strides, sink, bandBytes);
}
