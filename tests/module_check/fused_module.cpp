// A stand-in module with the right entry point whose code holds a fused
// multiply-add, so that the module check is seen to refuse one.
#include <cmath>

#include "plugin/export.h"

namespace {
volatile float gSink;
}

ZELK_EXPORT void* ZELKGetDSPDescriptionEx() {
    gSink = std::fma(gSink, gSink, gSink);
    return nullptr;
}
