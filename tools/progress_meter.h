// Progress on standard error: frames done, frames per second and, when the
// count is known, time left. On a terminal one line is rewritten in place at
// most four times a second; elsewhere a line a second is added.
#pragma once

#include <chrono>
#include <cstdint>

namespace kalvo_cli {

class progress_meter {
public:
    // `total` frames to write, 0 when unknown.
    progress_meter(bool enabled, int64_t total);

    // After `done` frames; the final update always shows.
    void update(int64_t done, bool final_update);

private:
    bool enabled_;
    bool terminal_;
    int64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace kalvo_cli
