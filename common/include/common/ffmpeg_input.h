// What the two FFmpeg readers share (the player core's CQorFFReader and the
// plug-in's FFReader): the camera's live-stream signature, the picture size
// from an HEVC SPS, the clock of the interrupt callback, FFmpeg's error text,
// metadata values and the HTTPS certificate check.
//
// Each reader runs on one thread (its owner's receive or read thread), and
// FFmpeg calls the interrupt callback on that same thread; nothing here keeps
// shared state.
#pragma once
#include <cstdint>
#include <string>

struct AVDictionary;
struct AVDictionaryEntry;

namespace qor_common {

// The 27 bytes that open the video codec data of the camera's live streams:
// an AVC configuration record whose dummy SPS itself ends with a start code
// and a PPS. The plug-in reads such a stream with its camera reader; the
// player core refuses it.
constexpr uint8_t kZerinLiveSignature[27] = {0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x13, 0x67,
                                             0x42, 0x00, 0x1F, 0xDA, 0x00, 0xE4, 0x01, 0x1F, 0xF9,
                                             0x50, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x0D, 0x88};
// True when `data` (of `size` bytes, may be null) begins with the signature.
bool HasZerinLiveSignature(const uint8_t* data, int size);

// A picture side read from a parameter set is believed only up to this (the
// largest HEVC level allows 16888 luma samples on a side).
constexpr int kMaxPictureSide = 16888;
// The picture size of the HEVC SPS in Annex-B `data` (FindHEVC_Sps, then
// GetHEVC_SpsSize), for a stream whose size FFmpeg did not report. False
// when no SPS with a following unit is found, it does not parse, or a side
// lies outside 1..kMaxPictureSide; the outputs are then untouched.
bool HevcPictureSize(const uint8_t* data, int size, int* width, int* height);

// Whole seconds of the wall clock since the epoch: the unit of the readers'
// time-outs.
int64_t NowSeconds();

// The clock of a reader's interrupt callback. Every open and every read
// starts it again; once it is armed, a blocking call that has lasted
// `timeoutSeconds` or more is abandoned. (Members as the readers name them.)
struct InterruptClock {
  bool m_bCheckTimeout = false;  // armed by the first open, never disarmed
  int64_t m_lastTime = 0;        // NowSeconds() when the current call began

  void Restart() { m_lastTime = NowSeconds(); }
  void Arm() { m_bCheckTimeout = true; }
  // True when armed and `now` lies `timeoutSeconds` or more after the start;
  // *elapsed gets the seconds elapsed (for the reader's log line).
  bool Expired(int timeoutSeconds, int64_t now, int64_t* elapsed) const;
  bool Expired(int timeoutSeconds, int64_t* elapsed) const { return Expired(timeoutSeconds, NowSeconds(), elapsed); }
};

// FFmpeg's text for an error code (av_strerror, at most 1023 characters).
std::string FFmpegErrorText(int code);

// The decimal value of a metadata entry, or -1 for none.
int MetadataInt(const AVDictionaryEntry* entry);

// HTTPS inputs verify the server's certificate against the system store,
// unless QOR_TLS_VERIFY=0 is set in the environment (test and lab set-ups).
constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";
bool TlsVerifyWanted();
// Adds tls_verify=1 and ca_file=kSystemCaFile to *options when wanted.
void AddTlsVerifyOptions(AVDictionary** options);

}  // namespace qor_common
