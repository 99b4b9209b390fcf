// Where the decryption key of stitching-parameter texts comes from. The key
// is a deployment setting, never part of the code: the environment variable
// VERTILOOM_KEY holds the key text, or else the file "vertiloom.key" in the
// folder of the library (libvertiloom.so, vertiloom.dll) does (its first
// line). Only the first 16 bytes are the AES-128 key. The key is never logged
// or kept between calls.
#pragma once
#include <string>

namespace vertiloom {

constexpr const char* kKeyEnvironmentVariable = "VERTILOOM_KEY";
constexpr const char* kKeyFileName = "vertiloom.key";

// The key text, or an empty string when none is configured.
std::string LoadKeyText();

// Overwrites and clears a string that held key material.
void WipeKeyText(std::string* text);

}  // namespace vertiloom
