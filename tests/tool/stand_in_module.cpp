// A stand-in module for zelk-host's file handling: a one-parameter module
// whose block callback copies its input and, chosen at build time, sleeps
// (STAND_IN_SLOW: 20 ms a block, so that a run lasts long on a small file),
// crashes (STAND_IN_CRASH) or prints to its standard output in create and in
// every block and as it is unloaded (STAND_IN_CHATTY), as a debugging module
// does, or does nothing else (STAND_IN_COPY). On its first block it creates the file named
// by ZELK_STAND_IN_MARK, so that a test knows processing has begun.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/contract.h"
#include "plugin/export.h"
#include "tests/support/stand_in_descriptor.h"

namespace {

using namespace zelk;

bool gMarked = false;

#if defined(STAND_IN_CHATTY)
// It prints as it is unloaded too, after the host's last use of it.
__attribute__((destructor)) void sayGoodbye() {
    static const char kLine[] = "chatty: unloaded\n";
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    std::printf("chatty: unloaded, buffered\n");
}
#endif

void markFirstBlock() noexcept {
    if (gMarked) return;
    gMarked = true;
    const char* mark = std::getenv("ZELK_STAND_IN_MARK");
    if (mark == nullptr) return;
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

std::int32_t read(DSPState*, const float* in, float* out, std::uint32_t length, std::int32_t channels,
                  std::int32_t) noexcept {
    markFirstBlock();
#if defined(STAND_IN_CRASH)
    raise(SIGSEGV);
#elif defined(STAND_IN_SLOW)
    usleep(20000);
#elif defined(STAND_IN_CHATTY)
    static const char kLine[] = "chatty: a block\n";
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    std::printf("chatty: %u frames\n", length);
#endif
    if (in != nullptr) std::memmove(out, in, sizeof(float) * length * static_cast<std::uint32_t>(channels));
    return 0;
}

std::int32_t getParameter(DSPState*, std::int32_t, float* value, char* text) noexcept {
    if (value != nullptr) *value = 5000.0f;
    if (text != nullptr) std::strcpy(text, "5000");
    return 0;
}

constexpr DSPParameterDesc kParameters[] = {
    {10.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz", "unused"},
};

#if defined(STAND_IN_CHATTY)
std::int32_t create(DSPState*) noexcept {
    std::printf("chatty: create\n");
    return 0;
}
#endif

DSPDescriptionEx gDescription;

}  // namespace

ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
#if defined(STAND_IN_CHATTY)
    std::printf("chatty: loaded\n");
    gDescription = test::describe(
        {.create = create, .read = read, .getParameter = getParameter, .parameters = kParameters});
#else
    gDescription = test::describe({.read = read, .getParameter = getParameter, .parameters = kParameters});
#endif
    return &gDescription;
}
