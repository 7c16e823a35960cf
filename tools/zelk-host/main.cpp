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
#include "hostlib/module_stdout.h"
#include "hostlib/values.h"
#include "commands.h"
#include "options.h"
#include "usage.h"

namespace {

using namespace zelk::tool;

// Flushes and closes standard output at the end of a command: a failed
// write or close is an error (one line; exit status 1 if `status` was 0).
int closeStdout(int status) {
    if (zelk::host::ModuleStdoutAside::everSetAside()) {
        // The command wrote its data to the real standard output and closed
        // it; descriptor 1 is standard error, where the module's text goes.
        std::fflush(stdout);
        return status;
    }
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
    app.set_version_flag("--version", "zelk-host " ZELK_VERSION, "Print the tool's version and exit");

    const std::vector<Command> commands = {
        registerInfo(app),
        registerProcess(app),
        registerResponse(app),
        registerValidate(app),
        registerList(app),
        registerBundle(app),
    };

    prepareCommandLine(app);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // A usage mistake: one line, ending with a pointer to the help.
    const auto usage = [&](const std::string& message) {
        std::fprintf(stderr, "zelk-host: %s; %s\n", terminalSafe(message).c_str(),
                     helpPointer(chosenCommand(app, args)).c_str());
        return kExitUsage;
    };
    if (const auto mistake = mistakeBeforeParsing(app, args)) return usage(*mistake);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return closeStdout(0);
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return closeStdout(0);
    } catch (const CLI::CallForVersion& e) {
        std::fprintf(stdout, "%s\n", e.what());
        return closeStdout(0);
    } catch (const CLI::ParseError& e) {
        return usage(describeParseError(app, e));
    }
    if (const auto mistake = mistakeAfterParsing(app, args)) return usage(*mistake);

    try {
        for (const Command& command : commands) {
            if (command.app->parsed()) return closeStdout(command.run());
        }
    } catch (const std::exception& e) {
        const int status = exitStatusOf(e);
        if (status == kExitUsage) return usage(e.what());
        std::fprintf(stderr, "zelk-host: %s\n", terminalSafe(e.what()).c_str());
        return status;
    }
    return kExitUsage;
}
