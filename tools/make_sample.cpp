// kalvo-make-sample: writes a banded test clip as a YUV4MPEG2 stream: smooth
// gradients quantised to whole 8-bit levels, with a little noise, drifting
// slowly from frame to frame.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/integer_text.h"
#include "include/kalvo.h"
#include "platform/platform.h"
#include "tools/y4m.h"

namespace {

// Goes to standard output for --help and to standard error after an unknown option or a missing
// OUTPUT. The defaults named here are plain text and have to match the initial values in main.
const char usage[] =
    "Usage: kalvo-make-sample [options] OUTPUT\n"
    "Writes a banded sample clip as a YUV4MPEG2 stream to OUTPUT (- for standard output).\n"
    "  --width N       frame width (default 640)\n"
    "  --height N      frame height (default 360)\n"
    "  --frames N      number of frames (default 24)\n"
    "  --colour TAG    colour tag, e.g. 420jpeg, 422, 444p10, mono16 (default 420jpeg)\n"
    "  --seed N        seed of the noise (default 1)\n"
    "  -V, --version   the version\n"
    "  -h, --help      this help\n";

// A decimal integer of optional sign and digits only, in [min, max], as
// kalvo reads its options.
bool parse_number(const char* text, long min, long max, long& value) {
    int64_t number = 0;
    if (kalvo::read_integer(text, kalvo::signed_syntax, min, max, &number) !=
        kalvo::integer_status::ok) {
        return false;
    }
    // The limits are longs themselves, so an accepted number fits even where long has 32 bits. On
    // failure the caller's value is left as it was.
    value = static_cast<long>(number);
    return true;
}

// A linear congruential generator whose state wraps modulo 2^32. Both methods advance the same
// state, so adding, dropping or reordering a call changes all the noise after it. They return high
// bits because the low bits of such a generator repeat after short periods.
struct noise {
    uint32_t state;
    // -1, 0 or +1, mostly 0.
    int next() {
        state = state * 1664525u + 1013904223u;
        const uint32_t v = state >> 24;
        // v is 0 to 255: 24 values give -1, the 24 from 232 up give +1 and the other 208 give 0,
        // so the noise averages out to nothing.
        return v < 24 ? -1 : v > 231 ? 1 : 0;
    }
    uint32_t bits() {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    }
};

// An 8-bit design value of plane `plane` at (x, y) in frame `frame`: a
// shallow diagonal gradient stored as whole 8-bit levels, so that every level
// is a flat band some twenty samples wide.
int design_value(int plane, int x, int y, int width, int height, int frame) {
    // Adding 2 * frame moves the pattern two samples to the left per frame. u is not wrapped, so
    // it goes on growing through a long clip.
    const double u = (static_cast<double>(x) + 2.0 * frame) / (width > 1 ? width : 1);
    const double v = static_cast<double>(y) / (height > 1 ? height : 1);
    double value;
    switch (plane) {
        case 0:
            // Across the width luma rises by 32 * 0.75 = 24 levels. At 640 by 360 the top row of
            // frame 0 holds 48 for x = 0 to 26 (26 gives 48.975) and 49 from x = 27; in frame 1
            // that step is at x = 25.
            value = 48.0 + 32.0 * (0.75 * u + 0.25 * v);
            break;
        case 1:
            // Depends on the row alone, so this plane stands still while the others drift.
            value = 118.0 + 12.0 * v;
            break;
        default:
            value = 134.0 - 10.0 * u;
            break;
    }
    // Cutting off the fraction is what makes the bands. The limits matter in long clips, where the
    // growing u carries luma past 255 and the last plane below 0.
    const int level = static_cast<int>(value);
    return level < 0 ? 0 : level > 255 ? 255 : level;
}

}  // namespace

int main(int argc, char** argv) {
    long width = 640;
    long height = 360;
    long frames = 24;
    long seed = 1;
    std::string tag = "420jpeg";
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_next = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 4;
        }
        if (arg == "-V" || arg == "--version") {
            // The same form as kalvo --version.
            std::printf("kalvo-make-sample %s (interface version %d)\n", KALVO_VERSION_TEXT, INTERFACE_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 4;
        }
        // Checked before the branches below, which step to the next argument without looking
        // whether there is one. That argument is taken as the value even when it starts with "-".
        if ((arg == "--width" || arg == "--height" || arg == "--frames" || arg == "--seed" ||
             arg == "--colour") &&
            !has_next) {
            std::fprintf(stderr, "kalvo-make-sample: option %s needs a value\n", arg.c_str());
            return 2;
        }
        if (arg == "--width" || arg == "--height") {
            long& target = arg == "--width" ? width : height;
            if (!parse_number(argv[++i], 1, kalvo_cli::max_dimension, target)) {
                std::fprintf(stderr, "kalvo-make-sample: invalid value \"%s\" for %s (1 to %d)\n",
                             argv[i], arg.c_str(), kalvo_cli::max_dimension);
                return 2;
            }
        } else if (arg == "--frames") {
            if (!parse_number(argv[++i], 0, 1000000, frames)) {
                std::fprintf(stderr, "kalvo-make-sample: invalid value \"%s\" for --frames\n",
                             argv[i]);
                return 2;
            }
        } else if (arg == "--seed") {
            if (!parse_number(argv[++i], 0, 0x7FFFFFFF, seed)) {
                std::fprintf(stderr, "kalvo-make-sample: invalid value \"%s\" for --seed\n",
                             argv[i]);
                return 2;
            }
        } else if (arg == "--colour") {
            // Only stored here; the tag is checked once all arguments are read, so the last
            // --colour counts.
            tag = argv[++i];
        } else if (arg != "-" && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" passes on as the output name for standard output.
            std::fprintf(stderr, "kalvo-make-sample: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        } else if (output.empty()) {
            output = arg;
        } else {
            std::fprintf(stderr, "kalvo-make-sample: unexpected argument \"%s\"\n", arg.c_str());
            return 2;
        }
    }
    if (output.empty()) {
        std::fprintf(stderr, "kalvo-make-sample: missing OUTPUT\n%s", usage);
        return 2;
    }

    kalvo_cli::stream_header header;
    header.width = static_cast<int>(width);
    header.height = static_cast<int>(height);
    // Done before the output is opened, since opening for writing empties an existing file and a
    // bad tag should not cost the user its contents.
    if (!kalvo_cli::parse_colour_tag(tag, header.format)) {
        std::fprintf(stderr, "kalvo-make-sample: unsupported colour tag %s (supported: %s)\n",
                     tag.c_str(), kalvo_cli::supported_colour_tags());
        return 2;
    }
    header.has_colour_tag = true;
    // Besides size and colour: 25 frames a second, progressive, square samples.
    header.fields = {"W" + std::to_string(width), "H" + std::to_string(height), "F25:1", "Ip",
                     "A1:1", "C" + tag};

    std::FILE* out = stdout;
    // Samples are raw bytes, so any translation of line ends would corrupt them; the file is
    // opened with "b" for the same reason.
    if (output == "-") {
        kalvo::platform::set_binary_mode(stdout);
    } else {
        out = std::fopen(output.c_str(), "wb");
        if (!out) {
            std::fprintf(stderr, "kalvo-make-sample: cannot open %s for writing: %s\n",
                         output.c_str(), std::strerror(errno));
            return 4;
        }
    }

    const int depth = header.format.depth;
    const int shift = depth - 8;
    const std::vector<kalvo_cli::plane_size> planes = kalvo_cli::stored_planes(header);
    const std::string header_line = kalvo_cli::output_header_line(header, depth);
    bool ok = std::fwrite(header_line.data(), 1, header_line.size(), out) == header_line.size();
    // The multiplier is odd, so different seeds give different starting states; seed 0 starts at
    // 1. One generator serves the whole clip, so the noise differs from frame to frame and the
    // order of the loops below is part of the result.
    noise rng{static_cast<uint32_t>(seed) * 2654435761u + 1u};
    std::vector<unsigned char> row;
    // Every loop that writes tests ok, so the first failed write ends the clip. With --frames 0
    // only the header is written.
    for (long f = 0; ok && f < frames; ++f) {
        ok = std::fputs("FRAME\n", out) >= 0;
        for (std::size_t p = 0; ok && p < planes.size(); ++p) {
            const int pw = planes[p].width;
            const int ph = planes[p].height;
            row.assign(static_cast<std::size_t>(pw) * (depth > 8 ? 2 : 1), 0);
            for (int y = 0; ok && y < ph; ++y) {
                for (int x = 0; x < pw; ++x) {
                    // The plane's own size is passed, so the gradient spans a subsampled chroma
                    // plane as fully as a luma plane.
                    int v = design_value(static_cast<int>(p), x, y, pw, ph, static_cast<int>(f)) +
                            rng.next();
                    // Noise can step outside the range at either end, and a negative v would set
                    // the high bits once converted to unsigned and shifted.
                    v = v < 0 ? 0 : v > 255 ? 255 : v;
                    // The noise fills only the lower half of the gap between two levels, so the
                    // bands stay apart. At 10 bits (shift 2) level 48 becomes 192 or 193 and 49
                    // starts at 196; at 16 bits 48 becomes 12288 to 12415 and 49 starts at 12544.
                    if (depth > 8) {
                        // Higher depths get the same bands and fine noise below them.
                        const uint32_t low = shift > 0 ? rng.bits() & ((1u << (shift - 1)) - 1) : 0;
                        const uint32_t s = (static_cast<uint32_t>(v) << shift) | low;
                        // Low byte first, whatever the byte order of the machine.
                        row[2 * static_cast<std::size_t>(x)] = static_cast<unsigned char>(s & 0xFF);
                        row[2 * static_cast<std::size_t>(x) + 1] = static_cast<unsigned char>(s >> 8);
                    } else {
                        row[static_cast<std::size_t>(x)] = static_cast<unsigned char>(v);
                    }
                }
                ok = std::fwrite(row.data(), 1, row.size(), out) == row.size();
            }
        }
    }
    // Output is buffered, so an error such as a full disk may show only at the flush or the close;
    // both count as failed writes.
    if (std::fflush(out) != 0) {
        ok = false;
    }
    // The file is closed after a failed write too, and what was written of it stays on disk.
    if (out != stdout && std::fclose(out) != 0) {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "kalvo-make-sample: cannot write %s: %s\n", output.c_str(),
                     std::strerror(errno));
        return 4;
    }
    return 0;
}
