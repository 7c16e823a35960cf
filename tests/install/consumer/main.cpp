// Loads the installed module through the installed host library, runs one
// block and prints the module's name and its parameter count. The module
// is the file named on the command line, else the one in ZELK_MODULE_DIR.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "hostlib/host.h"

int main(int argc, char** argv) {
    using namespace zelk::host;
    try {
#if defined(ZELK_MODULE_DIR)
        const std::string path =
            argc > 1 ? argv[1] : std::string(ZELK_MODULE_DIR) + "/" + moduleFileName("dsp_lowpass_simple64");
#else
        if (argc < 2) return 2;
        const std::string path = argv[1];
#endif
        const auto module = Module::load(path);
        const auto unit = makeUnit(module);
        float in[2] = {1.0f, 0.0f};
        float out[2] = {};
        requireSuccess(*module, unit->read(in, out, 1, 2), "read");
        const zelk::DSPDescriptionEx& d = module->descriptor();
        std::printf("%.*s: %d parameter%s\n", static_cast<int>(strnlen(d.name, sizeof d.name)), d.name,
                    d.parameterCount, d.parameterCount == 1 ? "" : "s");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
}
