// Marks the module's one exported, unmangled C function.
#pragma once

#if defined(_WIN32)
#define ZELK_EXPORT extern "C" __declspec(dllexport)
#else
#define ZELK_EXPORT extern "C" __attribute__((visibility("default")))
#endif
