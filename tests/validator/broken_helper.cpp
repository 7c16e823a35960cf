// A library of a broken module's own, loaded with it from its folder
// (through $ORIGIN): its constructor is code of the module's that runs
// when the module is loaded.
#include <cstdio>

namespace {
volatile int gLoaded = 0;
__attribute__((constructor)) void HelperOnLoad() { gLoaded = 1; }
}  // namespace

extern "C" __attribute__((visibility("default"))) int BrokenHelperLoaded() { return gLoaded; }
