// Parameter-set priming of video decoders and SEI user-data extraction.
//
// The video decode thread primes its decoder once, before the first packet,
// with the stream's parameter sets as Annex-B units (start code 00 00 00 01
// and the NAL unit), taken from the stream record's extradata: an ISO decoder
// configuration record (avcC / hvcC, first byte 1) or Annex-B data. Every
// length inside the configuration is checked against the bytes that hold it.
//
// For each video key frame with an SEI callback set, GetH26xSeiInfo runs on an
// asynchronous task (StartSeiTask) and hands the payload of the first SEI
// message, when it is user data unregistered (type 5), to the host without its
// 16-byte UUID.
#pragma once
#include <cstdint>
#include <future>

#include "core/component_interfaces.h"

// The host's SEI callback: (userData, sdkObject, payload, payloadSize); runs on
// the SEI task's thread; the payload is valid during the call only.
typedef void (*QorSeiInfoCallback)(void* userData, int sdkObject, const uint8_t* data, int size);

// H.264: sends the SPS unit, then the PPS unit, each as
// decoder->Decode(null, unit, unitSize, -1). avcC: the last SPS and the last
// PPS of the record (a count of 0 sends an empty unit). Annex-B: the first
// unit must be the SPS and the rest is the PPS. Returns the PPS call's result;
// -1 for a malformed configuration (shorter than 5 bytes, no second start
// code, a record whose lengths run past its end); -10 for Annex-B data with
// 4-byte start codes whose first unit is not an SPS.
int DecodeSpsPPs(IQorDecoder* decoder, const uint8_t* config, int size);

// HEVC: VPS, SPS and PPS units joined in one buffer and sent in one
// decoder->Decode(null, buffer, size, -1) call. hvcC: the three arrays at
// their fixed places after the 23-byte head, the last unit of each. Annex-B:
// the units between the first three start codes, each kept only when its NAL
// type is the expected one (VPS 32, SPS 33, PPS 34; otherwise zero bytes of
// its length). Returns the decoder call's result, or -1 for a malformed
// configuration.
int DecodeHEVC_VpsSpsPPs(IQorDecoder* decoder, const uint8_t* config, int size);

// Looks at the first SEI NAL unit of `data` (H.264 type 6 for codecId 0, HEVC
// prefix SEI type 39 for any other id) and its first message. Returns 0 when
// it is user data unregistered with a payload of 16 to 512 bytes that lies
// inside the data; the payload without its UUID (at most 496 bytes) is then
// handed to `callback` when one is set. -1 otherwise (no SEI, another payload
// type, a payload above 512 bytes, below 16 bytes or running past the data).
// Emulation-prevention bytes are not removed.
int GetH26xSeiInfo(const uint8_t* data, int size, int codecId, QorSeiInfoCallback callback, void* userData,
                   int sdkObject);

// Starts GetH26xSeiInfo on a new thread (std::launch::async) over its own copy
// of the key frame's bytes, so the caller may free the packet at once. The
// returned future's destructor waits for the task.
std::future<int> StartSeiTask(const uint8_t* data, int size, int codecId, QorSeiInfoCallback callback,
                              void* userData, int sdkObject);
