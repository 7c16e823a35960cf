// zelk-host info: the descriptor as a person reads it.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "hostlib/module_stdout.h"
#include "hostlib/parameters.h"
#include "hostlib/values.h"
#include "text/counts.h"
#include "text/printable.h"
#include "commands.h"
#include "options.h"

namespace zelk::tool {
namespace {

// CLI11 fills these fields while parsing; runInfo reads them afterwards.
struct InfoOptions {
    std::string module;
    bool json = false;
};

// The descriptor as JSON, with stable keys for scripts.
void printJson(const host::Module& module, FILE* text) {
    const DSPDescriptionEx& d = module.descriptor();
    nlohmann::ordered_json out;
    out["module"] = module.path().string();
    out["name"] = host::fieldText(d.name);
    // The version goes out twice: dotted for reading, and as the raw number that scripts can
    // compare.
    out["version"] = dottedVersion(d.version);
    out["version_number"] = d.version;
    out["unit_size"] = d.unitSize;
    // Set before the loop so that a module without parameters still gives an empty array, not a
    // missing key.
    out["parameters"] = nlohmann::ordered_json::array();
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const DSPParameterDesc& row = d.parameters[i];
        // The braced pairs become one object, and ordered_json keeps its keys in the order written
        // here. The description pointer may be null and then becomes an empty string.
        out["parameters"].push_back(
            {{"index", i},
             {"name", host::parameterName(row)},
             {"min", row.minValue},
             {"max", row.maxValue},
             {"default", row.defaultValue},
             {"label", host::fieldText(row.label)},
             {"description", row.description != nullptr ? row.description : ""}});
    }
    // Indents by two spaces and leaves non-ASCII text unescaped. Module text may hold bytes that
    // are not UTF-8: the replace handler turns them into U+FFFD, where the default handler would
    // throw.
    std::fprintf(text, "%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int runInfo(const InfoOptions& options) {
    // What the module prints goes to stderr, never into the description.
    host::ModuleStdoutAside aside;
    FILE* const out = aside.data();
    // Loaded only once stdout is set aside, since a module may print as it loads. Nothing has been
    // written to `out` yet, so a load that throws leaves no partial description.
    const auto module = loadModule(options.module);
    if (options.json) {
        printJson(*module, out);
        // Comes after the last write to `out`, here and at the end of the text branch; a new
        // output path has to end the same way.
        finishStandardOutput(aside);
        return 0;
    }
    const DSPDescriptionEx& d = module->descriptor();
    const std::string name = host::fieldText(d.name);
    std::fprintf(out, "Module:      %s\n", module->path().c_str());
    std::fprintf(out, "Name:        %s\n", text::printable(name).c_str());
    // The hexadecimal form is padded to eight digits, so a version number of 65536 shows as
    // 0x00010000.
    std::fprintf(out, "Version:     %s (0x%08x)\n", dottedVersion(d.version).c_str(), d.version);
    std::fprintf(out, "Unit size:   %s\n", text::counted(d.unitSize, "byte").c_str());
    std::fprintf(out, "Parameters:  %d\n", d.parameterCount);
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const DSPParameterDesc& row = d.parameters[i];
        // Escaped once here, then used as the unit after the range and the default as well as on
        // its own line.
        const std::string label = text::printable(host::fieldText(row.label));
        std::fprintf(out, "  [%d] %s\n", i, text::printable(host::parameterName(row)).c_str());
        std::fprintf(out, "      range:       %s to %s %s\n", host::formatFloat(row.minValue).c_str(),
                    host::formatFloat(row.maxValue).c_str(), label.c_str());
        std::fprintf(out, "      default:     %s %s\n", host::formatFloat(row.defaultValue).c_str(), label.c_str());
        std::fprintf(out, "      label:       %s\n", label.c_str());
        // A null description prints as an empty one; the pointer must not reach the string
        // conversion as null.
        std::fprintf(out, "      description: %s\n",
                    text::printable(row.description != nullptr ? row.description : "").c_str());
    }
    finishStandardOutput(aside);
    return 0;
}

}  // namespace

Command registerInfo(CLI::App& app) {
    // Shared because the options must outlive this function: CLI11 keeps references to the fields,
    // and the returned callback holds its own copy of the pointer.
    auto options = std::make_shared<InfoOptions>();
    CLI::App* cmd = app.add_subcommand("info", "Describe a module: name, version, parameters");
    addModuleOption(cmd, options->module);
    cmd->add_flag("--json", options->json, "Print the descriptor as JSON");
    // Only stores the work; the options are read when the callback is called, which has to be
    // after parsing.
    return {cmd, [options] { return runInfo(*options); }};
}

}  // namespace zelk::tool
