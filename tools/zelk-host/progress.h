// A one-line progress report on stderr, redrawn in place: percentage done
// and time left. It appears only on a terminal, and only once the job looks
// like taking more than a few seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelk::tool {

class Progress {
public:
    // `totalFrames` of 0 or less: the length is not known.
    Progress(bool enabled, std::int64_t totalFrames);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { finish(); }

    void update(std::int64_t framesDone);
    // Clears the line, if one was drawn.
    void finish();

    // True when stderr is a terminal.
    static bool stderrIsTerminal();

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    std::int64_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDrawn_ = start_;
};

}  // namespace zelk::tool
