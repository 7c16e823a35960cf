// A library of a broken module's own with no start-up code and no search
// path of its own: the library it needs (broken_helper.so, which has a
// constructor) is found through the DT_RPATH of the module that loads it.
extern "C" int BrokenHelperLoaded();

extern "C" __attribute__((visibility("default"))) int BrokenMiddleLoaded() { return BrokenHelperLoaded(); }
