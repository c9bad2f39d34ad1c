// The program's exit statuses.
#pragma once

namespace kalvo_cli {

enum exit_status {
    exit_done = 0,
    exit_bad_input = 1,      // not y4m, bad header, truncated or damaged frame, read error
    exit_bad_usage = 2,      // bad option or value
    exit_refused = 3,        // the library refused the stream or the parameters
    exit_write_failed = 4,   // the output could not be opened or written
};

}  // namespace kalvo_cli
