// A stand-in module with the right entry point whose code holds a fused
// multiply-add, so that the module check is seen to refuse one.
#include "plugin/export.h"

namespace {
volatile float gSink;
}

ZELK_EXPORT void* ZELKGetDSPDescriptionEx() {
    gSink = __builtin_fmaf(gSink, gSink, gSink);  // the instruction itself, at any level
    return nullptr;
}
