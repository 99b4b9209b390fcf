// ColorspaceConverter: libswscale from the decoders' planar YUV 4:2:0 or NV12
// to 32-bit pixels (RGBA for OpenGL, BGRA for Direct3D), bilinear, same size;
// and the three process-wide converters that every texture renderer shares.
//
// Every pixel of the picture is converted, and nothing else is written:
// - libswscale's fast paths write whole blocks of pixels per row; a row with
//   no room for the last block is left short (a dark strip at the right edge
//   of a 322-pixel picture converted into unpadded rows). Destination rows
//   with room for the blocks are converted in place, the bytes past the
//   picture's width put back afterwards; narrower rows go through padded
//   rows of the converter's own and are copied at the picture's width.
// - It also reads past the end of the source rows. The decoders' frames end
//   exactly at their last row, so the last rows are converted from a padded
//   copy, in a second slice.
// - Odd sizes: the frames hold chroma planes of (width/2) x (height/2) (half
//   sizes rounded down) while the conversion needs them rounded up; the
//   missing last chroma column and row repeat their neighbours.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "core/qor_records.h"

struct SwsContext;

// A libswscale context converting width x height srcFormat to dstFormat
// (same size, bilinear) with the YUV side's matrix and range (QorColorMatrix,
// full range or limited); null when libswscale cannot make it.
SwsContext* MakeConversionContext(int width, int height, int srcFormat, int dstFormat,
                                  int colorMatrix = QOR_COLOR_BT601, bool fullRange = false);

// FFmpeg's numbers for the formats the converters use.
enum QorSwsPixelFormat : int {
  QOR_SWS_YUV420P = 0,
  QOR_SWS_NV12 = 23,
  QOR_SWS_RGBA = 26,
  QOR_SWS_BGRA = 28
};

class ColorspaceConverter {
 public:
  ColorspaceConverter() = default;
  ~ColorspaceConverter();
  ColorspaceConverter(const ColorspaceConverter&) = delete;
  ColorspaceConverter& operator=(const ColorspaceConverter&) = delete;

  // Makes the conversion width x height srcFormat -> dstFormat with the
  // YUV matrix and range given: 0, or -1 (logged) when libswscale cannot
  // make it; the sizes, formats and colour are kept either way.
  int Init(int width, int height, int srcFormat, int dstFormat, int colorMatrix = QOR_COLOR_BT601,
           bool fullRange = false);

  // One slice of the source (rows sliceY .. sliceY + sliceHeight, whole
  // 4:2:0 row pairs, in order from the top) into dst, the whole picture's
  // destination with rows dstStride bytes apart. YUV420P takes three planes
  // (Y, U, V), NV12 two (Y, UV); other sources are not converted. The source
  // rows must stay readable some bytes past their end (ConvertFrame sees to
  // that). 0; -1 without a conversion.
  int Convert(const uint8_t* const planes[], const int strides[], int sliceY, int sliceHeight, uint8_t* dst,
              int dstStride);

  // A whole picture in the frame layout of the decoders: rows packed at the
  // width; YUV420P: U at width x height, V after U, each (width/2) x
  // (height/2); NV12: UV at width x height, width bytes x (height/2) rows.
  // dst holds height rows of dstStride >= width x 4 bytes. 0; -1 without a
  // conversion.
  int ConvertFrame(const uint8_t* data, uint8_t* dst, int dstStride);
  // The same from planes at their own row strides (a decoder's picture).
  int ConvertPlanes(const uint8_t* const planes[3], const int strides[3], uint8_t* dst, int dstStride);

  // Receives converted rows firstRow .. firstRow + rows of the picture, at
  // `pixels`, rows `stride` bytes apart (the bytes past width x 4 of a row
  // are scratch: they hold whatever the conversion left there). The rows are
  // the converter's own and valid until the sink returns; the sink may
  // rewrite them. 0 to go on, anything else to stop.
  using BandSink = std::function<int(int firstRow, int rows, uint8_t* pixels, int stride)>;

  // Converted bytes per band unless the caller asks for others: a share of
  // a core's L2 cache, leaving room for the source rows and libswscale's line
  // buffers. The texture benchmark's band sweep gives the same update times
  // for OpenGL and Direct3D 11 from 16 KiB to 512 KiB bands at 1920x1080 and
  // 3840x1920 (a band costs next to nothing: the upload's copy is what
  // remains) and slower ones at 2 MiB, where bands leave the L2 cache.
  static constexpr int64_t kDefaultBandBytes = 128 * 1024;

  // The same conversion as ConvertFrame, in bands of about
  // BandRows(width, bandBytes) rows, each handed to `sink` top to bottom as
  // soon as it is converted, while it is still in the cache: a caller that
  // copies the picture on (a texture upload) reads it from there instead of
  // from memory. Every row reaches the sink exactly once. Narrow pictures
  // (converted whole from a padded copy) come as one band. 0; -1 without a
  // conversion, for a format that is not converted, or when the sink stopped.
  int ConvertFrameInBands(const uint8_t* data, const BandSink& sink, int64_t bandBytes = kDefaultBandBytes);

  // The same for a picture given by its planes (Y, then U and V, or UV), laid
  // out as a frame's: luma rows width bytes apart, chroma rows width / 2
  // (planar) or width (NV12) bytes apart. A run of whole row pairs of a
  // larger frame is such a picture.
  int ConvertPlanesInBands(const uint8_t* const planes[3], const BandSink& sink,
                           int64_t bandBytes = kDefaultBandBytes);
  // The same from planes at their own row strides.
  int ConvertPlanesInBands(const uint8_t* const planes[3], const int strides[3], const BandSink& sink,
                           int64_t bandBytes = kDefaultBandBytes);

  // The planes of a frame of width x height in the decoders' layout (the
  // third null for NV12).
  static void FramePlanes(const uint8_t* data, int srcFormat, int width, int height, const uint8_t* planes[3]);
  // Their row strides.
  static void FrameStrides(int srcFormat, int width, int strides[3]);

  // The rows of a band at this width: even, about bandBytes converted bytes,
  // at least a few rows.
  static int BandRows(int width, int64_t bandBytes = kDefaultBandBytes);

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  int SrcFormat() const { return m_srcFormat; }
  int DstFormat() const { return m_dstFormat; }
  int ColorMatrix() const { return m_colorMatrix; }
  bool FullRange() const { return m_fullRange; }

  // Bytes a destination row needs for the conversion to write it in place.
  static int64_t PaddedRowBytes(int width);

 private:
  // The source rows as the conversion reads them: from the frame where its
  // rows may be read past their end, then the last rows from m_tail.
  struct Slice {
    const uint8_t* planes[3];
    int strides[3];
    int y;     // the slice's first row in the picture
    int rows;
  };
  // Fills one or two slices (the padded copies made as needed); their count.
  int PrepareSlices(const uint8_t* const planes[3], const int strides[3], Slice slices[2]);

  SwsContext* m_context = nullptr;
  int m_width = 0;
  int m_height = 0;
  int m_srcFormat = -1;
  int m_dstFormat = -1;
  int m_colorMatrix = QOR_COLOR_BT601;
  bool m_fullRange = false;
  int m_rowsDone = 0;              // output rows written since the slice at row 0
  std::vector<uint8_t> m_tail;     // padded copy of the last source rows
  std::vector<uint8_t> m_chroma;   // chroma planes rounded up (odd sizes only)
  std::vector<uint8_t> m_slack;    // destination bytes past the width, put back after converting
  std::vector<uint8_t> m_rows;     // padded destination rows for callers whose rows are too narrow
  std::vector<uint8_t> m_band;     // one band of padded converted rows (banded conversion)
};

// Which byte order a renderer's texture takes.
enum class QorPixelOrder { kRgba, kBgra };

// Converts one decoder frame (QorFrameFormat 0 planar or 3 NV12) of
// width x height with the process-wide converter that serves it: the planar
// one (shared by every renderer), or the NV12 one of OpenGL (RGBA) or of
// Direct3D (BGRA). A converter whose size or formats differ from this
// picture's is made anew first; when that fails it is dropped (the next
// picture tries again) and nothing is written. The converters serialise
// their users and live until the process ends.
// 0 converted; 1 a format that is not converted (nothing written); -1 no
// converter.
int ConvertPicture(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height, uint8_t* dst,
                   int dstStride);
// The same for a picture at its own strides and colour (a converter of
// another matrix or range is made anew too).
int ConvertPicture(QorPixelOrder order, const QorPicture& picture, uint8_t* dst, int dstStride);

// The same, band by band into `sink` (ColorspaceConverter::ConvertFrameInBands,
// bands of about bandBytes converted bytes). The sink runs under the
// converters' lock: it may call the graphics API but nothing that converts.
// 0 converted; 1 a format that is not converted (the sink never called); -1
// no converter, or the sink stopped.
int ConvertPictureInBands(QorPixelOrder order, int frameFormat, const uint8_t* data, int width, int height,
                          const ColorspaceConverter::BandSink& sink,
                          int64_t bandBytes = ColorspaceConverter::kDefaultBandBytes);
int ConvertPictureInBands(QorPixelOrder order, const QorPicture& picture, const ColorspaceConverter::BandSink& sink,
                          int64_t bandBytes = ColorspaceConverter::kDefaultBandBytes);
