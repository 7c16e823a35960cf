// A stand-in DLL with the right entry point but one flaw the module check
// must catch, chosen at build time: FLAW_IMPORT imports USER32, FLAW_FMA
// holds a fused multiply-add.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cmath>

#include "plugin/export.h"

namespace {
volatile float gSink;
}

ZELK_EXPORT void* ZELKGetDSPDescriptionEx() {
#if defined(FLAW_IMPORT)
    MessageBeep(MB_OK);
#elif defined(FLAW_FMA)
    gSink = std::fma(gSink, gSink, gSink);
#endif
    return nullptr;
}
