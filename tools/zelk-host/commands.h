// Each zelk-host command registers its subcommand and runs when chosen.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace zelk::tool {

// A registered subcommand and what runs when it is chosen; run returns the
// process exit status.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};

Command registerInfo(CLI::App& app);
Command registerProcess(CLI::App& app);
Command registerResponse(CLI::App& app);
Command registerValidate(CLI::App& app);

}  // namespace zelk::tool
