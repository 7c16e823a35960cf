// The library fake_module_missing_library needs, kept off the loader's path.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t zelk_fake_absent_function() { return 0; }
