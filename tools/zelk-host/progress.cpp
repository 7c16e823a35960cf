#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "audio/signals.h"
#include "text/counts.h"

namespace zelk::tool {
namespace {

// A job expected to take longer than this shows its progress.
constexpr double kShowAfterSeconds = 3.0;
// The first estimate is made after this long, and redrawn this often.
constexpr double kFirstEstimateSeconds = 0.5;
constexpr double kRedrawSeconds = 0.2;

}  // namespace

bool Progress::stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(bool enabled, std::int64_t totalFrames) : enabled_(enabled), total_(totalFrames) {}

void Progress::update(std::int64_t framesDone) {
    if (!enabled_ || framesDone <= 0) return;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (elapsed < kFirstEstimateSeconds) return;
    if (shown_ && std::chrono::duration<double>(now - lastDrawn_).count() < kRedrawSeconds) return;

    if (total_ > 0) {
        const double fraction = static_cast<double>(framesDone) / static_cast<double>(total_);
        const double left = fraction > 0.0 ? elapsed * (1.0 - fraction) / fraction : 0.0;
        if (!shown_ && elapsed + left < kShowAfterSeconds) return;
        // Known to the signal handlers before the line is drawn.
        audio::setProgressLineShown(true);
        std::fprintf(stderr, "\rprocessing: %3.0f%%, about %.0f s left   ", fraction * 100.0, left);
    } else {
        if (elapsed < kShowAfterSeconds) return;
        audio::setProgressLineShown(true);
        std::fprintf(stderr, "\rprocessing: %s, %.0f s so far   ", text::counted(framesDone, "frame").c_str(),
                     elapsed);
    }
    std::fflush(stderr);
    shown_ = true;
    lastDrawn_ = now;
}

void Progress::finish() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%60s\r", "");
    std::fflush(stderr);
    shown_ = false;
    audio::setProgressLineShown(false);
}

}  // namespace zelk::tool
