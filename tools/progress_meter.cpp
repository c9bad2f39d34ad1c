/*
 * Prints progress on standard error, with speed and time left worked out from the average since
 * construction. A terminal gets one line rewritten in place, other outputs a new line each time.
 * Calls that come too soon are dropped, except the final one.
 */
#include "tools/progress_meter.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace kalvo_cli {

progress_meter::progress_meter(bool enabled, int64_t total)
    : enabled_(enabled), terminal_(kalvo::platform::is_terminal(stderr)), total_(total),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

void progress_meter::update(int64_t done, bool final_update) {
    if (!enabled_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double since_last = std::chrono::duration<double>(now - last_).count();
    if (!final_update && since_last < (terminal_ ? 0.25 : 1.0)) {
        return;
    }
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double fps = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    char line[160];
    if (total_ > 0) {
        std::string left;
        if (fps > 0 && done < total_) {
            // Adding 0.5 rounds to the nearest second: 90 frames left at 12 fps is 7.5 s, shown as
            // 0:08.
            const int64_t seconds =
                static_cast<int64_t>(static_cast<double>(total_ - done) / fps + 0.5);
            char buf[48];
            std::snprintf(buf, sizeof buf, ", %" PRId64 ":%02" PRId64 " left", seconds / 60,
                          seconds % 60);
            left = buf;
        }
        std::snprintf(line, sizeof line, "kalvo: frame %" PRId64 " of %" PRId64 ", %.1f fps%s",
                      done, total_, fps, left.c_str());
    } else {
        std::snprintf(line, sizeof line, "kalvo: %" PRId64 " frames, %.1f fps", done, fps);
    }
    if (terminal_) {
        // The return goes back to the line's start, and padding to 70 covers what a longer earlier
        // text left behind.
        std::fprintf(stderr, "\r%-70s", line);
        if (final_update) {
            std::fputc('\n', stderr);
        }
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
    std::fflush(stderr);
}

}  // namespace kalvo_cli
