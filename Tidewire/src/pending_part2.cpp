// Stand-ins for the receiver's work that its decoders, item dispatch, frame
// pacing and audio pull do: until those exist, batches are dropped after the
// read loop has counted them, no texture is touched and no audio is handed
// over. Each definition here gives way to the real one, file by file:
//   DispatchZerinLiveBatch, DispatchFFReaderBatch   receiver/item_dispatch.h
//   DecodeUtil::updateTexture, DecodeUtil::copyAudioData   receiver/decode_util.h
#include "receiver/decode_util.h"
#include "receiver/item_dispatch.h"

void DispatchZerinLiveBatch(DecodeUtil&, ZerinLiveLocals&, NaluBatch&) {}

void DispatchFFReaderBatch(DecodeUtil&, FFReaderLocals&, FFReader&, NaluBatch&) {}

void DecodeUtil::updateTexture() {}

int DecodeUtil::copyAudioData(float*, int, int) { return -2; }
