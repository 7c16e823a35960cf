// Preloaded into zelk-host (LD_PRELOAD) by the bundle tests: the Nth call
// of renameat2 (ZELK_INTERRUPT_CALL=N, counting from 1) is interrupted as
// ZELK_INTERRUPT_ACTION says:
//   KILL  the process is killed before the call;
//   TERM  SIGTERM is raised, then the call made;
//   EIO   the call fails with EIO.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
    static int calls = 0;
    using Function = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "renameat2"));
    const char* when = std::getenv("ZELK_INTERRUPT_CALL");
    const char* action = std::getenv("ZELK_INTERRUPT_ACTION");
    if (when != nullptr && action != nullptr && ++calls == std::atoi(when)) {
        if (std::strcmp(action, "KILL") == 0) raise(SIGKILL);
        if (std::strcmp(action, "TERM") == 0) raise(SIGTERM);
        if (std::strcmp(action, "EIO") == 0) {
            errno = EIO;
            return -1;
        }
    }
    return real(oldDir, oldPath, newDir, newPath, flags);
}
