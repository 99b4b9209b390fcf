// The batch handlers' work: where every stream item of a batch goes (video
// packets to the sub-stream decoders, audio to the audio decoder, side data
// and stream facts to the host's callbacks), and the creation of the
// decoders once the stream's shape is known. Runs on the read thread, inside
// a reader's read call; the receiver has already set its state to 2 and its
// error to 0 for the batch.
#pragma once
#include "receiver/read_loop_locals.h"
#include "stream/nalu_info.h"

class DecodeUtil;
class FFReader;

// Camera path (ZerinLiveReaderRun): understands every NaluType.
void DispatchZerinLiveBatch(DecodeUtil& receiver, ZerinLiveLocals& locals, NaluBatch& batch);
// FFmpeg path (FFReaderRun): video packets of sub-stream 0 and audio frames;
// `reader` gives the audio sample rate and channel count.
void DispatchFFReaderBatch(DecodeUtil& receiver, FFReaderLocals& locals, FFReader& reader, NaluBatch& batch);
