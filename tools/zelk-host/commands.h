// Each zelk-host command registers its subcommand and runs when chosen.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace zelk::tool {

// A registered subcommand and what runs when it is chosen; run returns the
// process exit status.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};

// The --module option every command takes.
inline void addModuleOption(CLI::App* cmd, std::string& module) {
    cmd->add_option("--module", module,
                    "Module file, or a bare name looked up on ZELK_MODULE_PATH (default: the "
                    "lowpass module beside the tool or in ../lib/zelk)")
        ->type_name("MODULE")
        ->check([](const std::string& name) {
            return name.empty() ? std::string("an empty module name (leave --module out for the default)")
                                : std::string();
        });
}

Command registerInfo(CLI::App& app);
Command registerProcess(CLI::App& app);
Command registerResponse(CLI::App& app);
Command registerValidate(CLI::App& app);
Command registerList(CLI::App& app);
Command registerBundle(CLI::App& app);

}  // namespace zelk::tool
