// zelk-host: describe, run and measure ZELK DSP modules.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <vector>

#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
    using namespace zelk::tool;
    CLI::App app{"zelk-host: describe, run and measure ZELK DSP modules", "zelk-host"};
    app.require_subcommand(1);

    const std::vector<Command> commands = {
        registerInfo(app),
        registerProcess(app),
        registerResponse(app),
        registerValidate(app),
        registerBundle(app),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "zelk-host: %s\n", e.what());
        return kExitUsage;
    }

    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) return command.run();
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zelk-host: %s\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk-host: %s\n", e.what());
        return kExitFailure;
    }
    return kExitUsage;
}
