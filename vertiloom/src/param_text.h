// The camera's stitching-parameter text: lens records separated by ';',
// each a ','-separated list of letter-tagged numbers (V204.5,Y-90,...),
// sent either plain or as hexadecimal AES-128-ECB ciphertext of the same
// text, optionally behind a 16-character "TK" header.
#pragma once
#include <string>
#include <vector>

#include "aes.h"
#include "mesh_generator.h"

namespace vertiloom {

// Reads the record of lensIndex into *values (which the caller has zeroed).
// A text with neither ';' nor ',' is ciphertext and is decrypted with cipher
// first. False for a negative index, an index past the last record, or
// ciphertext without a usable key.
bool ParseLensRecord(const std::string& text, int lensIndex, const AES& cipher, LensValues* values);

// Reads a decimal number the way the camera writes it (optional leading
// white space and sign, digits, optional point and exponent), whatever the
// process locale; 0 when no number starts at text. Stops at end.
double ReadDecimal(const char* text, const char* end);

// Bytes of a hexadecimal text, two digits per byte; other characters count
// as -1 and a last odd digit is ignored, as the camera's tool does.
std::vector<unsigned char> DecodeHex(const std::string& text);

// The four-lens camera's lens angles from its calibration angles.
void ApplyFourLensLayout(int lensIndex, LensValues* values);

// The whole road from a text to a built mesh: 0 after a build, 1 when no
// build ran (null text, no such record, unusable ciphertext),
// VERTILOOM_ERROR_NO_LENS_MATHS when libpano13 is unusable. Values beyond
// the range of float read as 0.
int BuildFromParameterText(MeshGenerator* generator, int blendMode, int lensIndex, float fovAdjust, const char* text,
                           const std::vector<float>& depth, int* vertexCount, int* indexCount);

}  // namespace vertiloom
