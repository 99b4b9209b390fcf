// The library's diagnostics: they go to the host's log callback
// (SetLogCallback) and nowhere else; without a callback they are dropped.
// Texts never carry key material or decrypted parameter values.
#pragma once

namespace vertiloom {

using LogSink = void (*)(const char* message);

// Installed by SetLogCallback; read on the caller's thread of each export
// (the exports are not concurrent, so no lock).
void SetLogSink(LogSink sink);

// One message, printf-style, cut at 511 bytes.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vertiloom
