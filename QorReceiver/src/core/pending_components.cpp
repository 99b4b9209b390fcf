// Weak defaults for the components whose own source files are not part of
// this build yet (see components.h). Each answers "none", so the player takes
// its ordinary failure path and reports the matching code.
#include "core/components.h"

#define QOR_PENDING __attribute__((weak))

QOR_PENDING IQorDecoder* CreateIntelDecoderObject() { return nullptr; }
QOR_PENDING IQorDecoder* CreateNvidiaDecoderObject() { return nullptr; }
