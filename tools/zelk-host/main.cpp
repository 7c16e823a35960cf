// zelk-host: describe, run and measure ZELK DSP modules.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "audio/errors.h"
#include "hostlib/values.h"
#include "commands.h"
#include "options.h"

namespace {

using namespace zelk::tool;

// Flushes and closes standard output at the end of a command: a failed
// write or close is an error (one line; exit status 1 if `status` was 0).
int closeStdout(int status) {
    errno = 0;
    bool failed = std::ferror(stdout) != 0;
    if (std::fflush(stdout) != 0) failed = true;
    int error = errno;
    if (std::fclose(stdout) != 0) {
        failed = true;
        if (error == 0) error = errno;
    }
    if (!failed) return status;
    std::fprintf(stderr, "zelk-host: cannot write standard output: %s\n",
                 error != 0 ? std::strerror(error) : "write error");
    return status == 0 ? kExitFailure : status;
}

// Every library's failures, as exit statuses: what the user asked for
// that cannot be (a bad option, value or format) is a usage mistake, 2;
// anything else (a file, the module, a measurement) is 1.
int exitStatusOf(const std::exception& e) {
    const bool usage = dynamic_cast<const UsageError*>(&e) != nullptr ||
                       dynamic_cast<const zelk::host::ValueError*>(&e) != nullptr ||
                       dynamic_cast<const zelk::audio::RequestError*>(&e) != nullptr;
    return usage ? kExitUsage : kExitFailure;
}

// Descriptors 0 to 2 closed at start (`2>&-`, as some job runners start
// programs) are opened on /dev/null, so that no file the tool opens takes
// their place and gets a warning or the audio written into it. They are
// opened the wrong way round (standard input for writing, the others for
// reading), so that using them still fails as a closed one does.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk::tool;
    openStandardDescriptors();
    CLI::App app{"zelk-host: describe, run and measure ZELK DSP modules", "zelk-host"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "zelk-host " ZELK_VERSION, "Print the tool's version and exit");

    const std::vector<Command> commands = {
        registerInfo(app),
        registerProcess(app),
        registerResponse(app),
        registerValidate(app),
        registerList(app),
        registerBundle(app),
    };

    // Usage mistakes that come before any command, in the usual words.
    std::string names;
    for (const Command& command : commands) names += (names.empty() ? "" : ", ") + command.app->get_name();
    if (argc < 2) {
        std::fprintf(stderr, "Usage: zelk-host COMMAND [OPTIONS]...  (commands: %s)\n", names.c_str());
        std::fprintf(stderr, "Try 'zelk-host --help' for more information.\n");
        return kExitUsage;
    }
    const std::string first = argv[1];
    bool known = false;
    for (const Command& command : commands) known = known || command.app->check_name(first);
    if (!first.starts_with("-") && !known) {
        std::fprintf(stderr, "zelk-host: unknown command '%s' (commands: %s; try 'zelk-host --help')\n",
                     first.c_str(), names.c_str());
        return kExitUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "zelk-host: %s\n", e.what());
        return kExitUsage;
    }

    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) return closeStdout(command.run());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk-host: %s\n", e.what());
        return exitStatusOf(e);
    }
    return kExitUsage;
}
