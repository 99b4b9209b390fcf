// Live FLV (rtmp, HTTP-FLV) and RTSP inputs described from their own codec
// data instead of FFmpeg's probe. The probe (avformat_find_stream_info) reads
// for as long as it needs to decode a picture and count frames (seconds on a
// live stream) and then hands all it read over at once: a start-up backlog
// that a live stream plays behind for good. Shared by the two FFmpeg readers
// (the player core's CQorFFReader and the plug-in's FFReader).
//
// Everything runs on the reader's thread, on the reader's own input; nothing
// here keeps state between calls.
#pragma once
#include <cstdint>
#include <deque>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace qor_common {

// Sample rate and channel count of an AAC AudioSpecificConfig: object type,
// frequency index (or an explicit 24-bit rate) and channel configuration.
// False for what only decoding would tell: a configuration by program
// element (0), an explicit SBR or PS extension (object types 5 and 29), too
// few bytes.
bool AacConfigRateAndChannels(const uint8_t* asc, int size, int* rate, int* channels);

// The picture size of an H.264 SPS (from its NAL header on), as the reader's
// own SPS parser gives it; false when it does not parse.
using H264SpsSize = bool (*)(const uint8_t* sps, int length, int* width, int* height);

// The SPS (from its NAL header on) in an H.264 stream's codec data: the
// first SPS of an avcC record, or the first NAL unit of type 7 after a start
// code in Annex-B parameter sets; *length gets the bytes from there to the
// end of the unit (avcC) or of the data (Annex B). Null when there is none.
const uint8_t* FindH264SpsInCodecData(const uint8_t* data, int size, int* length);

// The picture size from an H.264 or HEVC stream's codec data (FFmpeg codec
// id), in either form: an avcC/hvcC record as FLV carries it, or Annex-B
// parameter sets as RTSP's SDP gives them. False (nothing written) when the
// data does not tell it or a side lies outside 1..kMaxPictureSide.
bool SizeFromCodecData(int codecId, const uint8_t* data, int size, H264SpsSize h264, int* width, int* height);

// Completes what the probe would have told of a stream from its codec data
// alone: the picture size, or the AAC rate and channels (FLV's own audio
// flags cannot tell 48 kHz, or mono from stereo for AAC). False when the
// codec data does not tell it: the probe must run. Streams of other types
// need nothing (true).
bool CompleteFromCodecData(AVStream* stream, H264SpsSize h264);

// How long a live FLV input is read ahead while it is described.
struct LiveDescribeLimits {
  // Audio alone spanning this much: the stream has no video.
  int64_t audioOnlyMs = 5000;
  // After the first video packet, read on (up to this span of video) until
  // the audio stream has shown itself, if it has not yet: a publisher's first
  // audio tag may come a little after its first picture. 0: stop at the
  // first video packet (audio that begins later is the caller's to describe).
  int64_t lateAudioMs = 0;
  int maxPackets = 2000;
};

// For an input whose format is flv, live_flv or rtsp: describes its streams
// from their codec data and answers true, so the caller skips the probe. A
// FLV input is read up to its first video packet first (see the limits);
// every packet read is appended to *preRead for the caller to hand out
// before reading on. True also for the camera's live stream (its video codec
// data begins with kZerinLiveSignature), which the caller refuses or reads
// otherwise: told as soon as a packet of any stream follows its sequence
// header. False for other formats and when the codec data does not tell
// enough: the caller probes (the packets in *preRead are then the caller's
// to free or hand out).
bool DescribeLiveInput(AVFormatContext* ctx, std::deque<AVPacket*>* preRead, H264SpsSize h264,
                       const LiveDescribeLimits& limits);

// The next packet of the input into `out`: the oldest of *preRead (taken
// out and freed), else av_read_frame's. av_read_frame's result (0 for a
// packet read ahead).
int ReadNextPacket(AVFormatContext* ctx, std::deque<AVPacket*>* preRead, AVPacket* out);

}  // namespace qor_common
