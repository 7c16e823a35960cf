// A stand-in .wasm module whose code holds a relaxed-SIMD fused
// multiply-add: the module check must refuse it.
#include <wasm_simd128.h>

extern "C" __attribute__((visibility("default"))) void* ZELKGetDSPDescriptionEx() { return nullptr; }

extern "C" __attribute__((visibility("default"), used)) v128_t fused(v128_t a, v128_t b, v128_t c) {
    return __builtin_wasm_fma_f32x4(a, b, c);
}
