// zelk-host info: the descriptor as a person reads it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "options.h"

namespace zelk::tool {
namespace {

struct InfoOptions {
    std::string module;
};

int runInfo(const InfoOptions& options) {
    const auto module = loadModule(options.module);
    const DSPDescriptionEx& d = module->descriptor();
    const std::string name(d.name, strnlen(d.name, sizeof d.name));
    std::printf("Module:      %s\n", module->path().c_str());
    std::printf("Name:        %s\n", name.c_str());
    std::printf("Version:     %u.%u.%u (0x%08x)\n", d.version >> 16, (d.version >> 8) & 0xFFu,
                d.version & 0xFFu, d.version);
    std::printf("Unit size:   %d bytes\n", d.unitSize);
    std::printf("Parameters:  %d\n", d.parameterCount);
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const DSPParameterDesc& row = d.parameters[i];
        const std::string label(row.label, strnlen(row.label, sizeof row.label));
        std::printf("  [%d] %s\n", i, parameterName(row).c_str());
        std::printf("      range:       %s to %s %s\n", formatFloat(row.minValue).c_str(),
                    formatFloat(row.maxValue).c_str(), label.c_str());
        std::printf("      default:     %s %s\n", formatFloat(row.defaultValue).c_str(), label.c_str());
        std::printf("      label:       %s\n", label.c_str());
        std::printf("      description: %s\n", row.description != nullptr ? row.description : "");
    }
    return 0;
}

}  // namespace

Command registerInfo(CLI::App& app) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* cmd = app.add_subcommand("info", "Describe a module: name, version, parameters");
    cmd->add_option("--module", options->module, "Module file (default: the one beside the tool)");
    return {cmd, [options] { return runInfo(*options); }};
}

}  // namespace zelk::tool
