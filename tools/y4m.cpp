/*
 * Turns a YUV4MPEG2 header line into a checked stream_header and back into a line, and reads the
 * frames behind it. Parsing keeps the fields in their order beside the size and format taken from
 * them, so that writing can replay them and change only what names the depth. Colour tags are read
 * and written through one table of subsamplings. Counting frames needs the stream to stand just
 * after the header line and the payload size worked out from the stored planes; it puts the stream
 * back where it was.
 */
#include "tools/y4m.h"

#include <cerrno>
#include <cstring>

#include "core/integer_text.h"
#include "platform/platform.h"

namespace kalvo_cli {

namespace {

// A decimal number of digits only, at most `limit`; false otherwise.
bool parse_unsigned(const std::string& text, int64_t limit, int64_t& value) {
    return kalvo::read_integer(text, kalvo::digits_syntax, 0, limit, &value) ==
           kalvo::integer_status::ok;
}

// "n:d" with two decimal numbers.
bool is_ratio(const std::string& text) {
    // Splits at the first colon, so "1:2:3" fails on its second part, "2:3", which is not all
    // digits. The numbers are checked and then dropped; zeros pass, as in "0:0".
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    int64_t n = 0;
    int64_t d = 0;
    return parse_unsigned(text.substr(0, colon), INT32_MAX, n) &&
           parse_unsigned(text.substr(colon + 1), INT32_MAX, d);
}

// Shifts are powers of two by which chroma is smaller than luma: 411 has a width shift of 2, a
// quarter of the width, at full height.
struct subsampling_name {
    const char* base;
    int width_shift;
    int height_shift;
};

// Searched by name when a tag is parsed and by shifts when one is written, so both the names and
// the pairs of shifts must stay distinct.
constexpr subsampling_name subsamplings[] = {
    {"420", 1, 1},
    {"422", 1, 0},
    {"444", 0, 0},
    {"411", 2, 0},
};

}  // namespace

// Writes `out` only on success, so a caller's format survives a refused tag.
bool parse_colour_tag(const std::string& tag, colour_format& out) {
    colour_format f;
    f.tag = tag;
    // Only the tag is set here; depth and shifts stay at the defaults of colour_format, which
    // these four tags rely on.
    if (tag == "420jpeg" || tag == "420paldv" || tag == "420mpeg2" || tag == "420") {
        out = f;
        return true;
    }
    if (tag.compare(0, 4, "mono") == 0) {
        f.mono = true;
        f.chroma_width_shift = 0;
        f.chroma_height_shift = 0;
        if (tag.size() == 4) {
            out = f;
            return true;
        }
        int64_t depth = 0;
        // Accepts 9 to 16 without a leading zero: "mono10" gives 10, while "mono8" and "mono010"
        // are refused. Eight bits is written as plain "mono".
        if (tag[4] != '0' && parse_unsigned(tag.substr(4), 16, depth) && depth >= 9) {
            f.depth = static_cast<int>(depth);
            out = f;
            return true;
        }
        return false;
    }
    for (const subsampling_name& s : subsamplings) {
        if (tag.compare(0, 3, s.base) != 0) {
            continue;
        }
        f.chroma_width_shift = s.width_shift;
        f.chroma_height_shift = s.height_shift;
        if (tag.size() == 3) {
            // Plain 420 is one of the 8-bit sitings handled above.
            out = f;
            return true;
        }
        int64_t depth = 0;
        // For "420p10" the digits start at index 4 and give 10. The size test comes first so that
        // tag[4] is a real character; "420p" fails there.
        if (tag.size() > 4 && tag[3] == 'p' && tag[4] != '0' &&
            parse_unsigned(tag.substr(4), 16, depth) && depth >= 9) {
            f.depth = static_cast<int>(depth);
            out = f;
            return true;
        }
        return false;
    }
    return false;
}

std::string colour_tag_for_depth(const colour_format& format, int depth) {
    // An unchanged depth returns the tag as given, which keeps names such as 420paldv. At another
    // depth that detail goes: 420paldv becomes 420p16 at 16 bits.
    if (depth == format.depth) {
        return format.tag;
    }
    if (format.mono) {
        return depth == 8 ? std::string("mono") : "mono" + std::to_string(depth);
    }
    std::string base = "444";
    for (const subsampling_name& s : subsamplings) {
        if (s.width_shift == format.chroma_width_shift &&
            s.height_shift == format.chroma_height_shift) {
            base = s.base;
        }
    }
    if (depth == 8) {
        return base == "420" ? std::string("420jpeg") : base;
    }
    return base + "p" + std::to_string(depth);
}

const char* supported_colour_tags() {
    return "420jpeg, 420paldv, 420mpeg2, 420, 422, 444, 411, mono, and for 9 to 16 bits "
           "420pN, 422pN, 444pN, 411pN, monoN (for example 420p10, 444p16, mono16)";
}

// Fills `out` only when the whole line is accepted; otherwise `error` says why. The line must come
// without its newline, which would end up in the last field.
bool parse_stream_header(const std::string& line, stream_header& out, std::string& error) {
    static const char signature[] = "YUV4MPEG2";
    const std::size_t signature_length = sizeof(signature) - 1;
    // The signature must end the line or be followed by a space, so "YUV4MPEG20" is refused.
    if (line.compare(0, signature_length, signature) != 0 ||
        (line.size() > signature_length && line[signature_length] != ' ')) {
        error = "it does not begin with \"YUV4MPEG2 \"";
        return false;
    }
    stream_header h;
    bool has_width = false;
    bool has_height = false;
    std::size_t pos = signature_length;
    // The fields that set the frame layout, each allowed once: a reader
    // keeping the first and one keeping the last would see other frames.
    std::string layout_fields[3];  // W, H, C as given
    // `pos` stands on the space before the next field, or at the end of the line.
    while (pos < line.size()) {
        const std::size_t next = line.find(' ', pos + 1);
        std::string field = line.substr(pos + 1, next == std::string::npos ? std::string::npos
                                                                            : next - pos - 1);
        pos = next == std::string::npos ? line.size() : next;
        // Doubled or trailing spaces give empty fields. Dropping them lets output_header_line read
        // field[0] of every stored field.
        if (field.empty()) {
            continue;
        }
        const char letter = field[0];
        const std::string value = field.substr(1);
        int64_t number = 0;
        const int layout = letter == 'W' ? 0 : letter == 'H' ? 1 : letter == 'C' ? 2 : -1;
        if (layout >= 0) {
            std::string& seen = layout_fields[layout];
            if (!seen.empty()) {
                error = "the stream header has two " + std::string(1, letter) + " fields (\"" +
                        seen + "\" and \"" + field + "\")";
                return false;
            }
            seen = field;
        }
        switch (letter) {
            case 'W':
            case 'H':
                // The wide limit here leaves max_dimension to the next test, so a number that is
                // well formed but too large gets its own message.
                if (!parse_unsigned(value, INT32_MAX, number) || number == 0) {
                    error = "malformed " + std::string(1, letter) + " field \"" + field +
                            "\" in the stream header (a positive whole number is needed)";
                    return false;
                }
                if (number > max_dimension) {
                    error = std::string(letter == 'W' ? "width" : "height") + " " + value +
                            " in the stream header is larger than " +
                            std::to_string(max_dimension);
                    return false;
                }
                (letter == 'W' ? h.width : h.height) = static_cast<int>(number);
                (letter == 'W' ? has_width : has_height) = true;
                break;
            case 'F':
            case 'A':
                if (!is_ratio(value)) {
                    error = "malformed " + std::string(1, letter) + " field \"" + field +
                            "\" in the stream header (a ratio such as " +
                            (letter == 'F' ? "25:1" : "1:1") + " is needed)";
                    return false;
                }
                break;
            case 'I':
                // strchr also finds the terminating zero of its string, so a zero byte in the
                // header has to be ruled out first.
                if (value.size() != 1 || value[0] == '\0' || std::strchr("ptbm?", value[0]) == nullptr) {
                    error = "malformed I field \"" + field +
                            "\" in the stream header (one of Ip, It, Ib, Im, I? is needed)";
                    return false;
                }
                break;
            case 'C':
                if (!parse_colour_tag(value, h.format)) {
                    error = "unsupported colour tag " + field + " in the stream header (supported: " +
                            supported_colour_tags() + ")";
                    return false;
                }
                // Tells output_header_line that a C field is there to be rewritten; without one it
                // may have to add it.
                h.has_colour_tag = true;
                break;
            default:
                // X extensions and unknown fields travel unchanged.
                break;
        }
        // W, H and C are stored too, since the output line is built from this list alone.
        h.fields.push_back(field);
    }
    if (!has_width) {
        error = "the stream header has no W field (frame width)";
        return false;
    }
    if (!has_height) {
        error = "the stream header has no H field (frame height)";
        return false;
    }
    // A missing C field is no error: the format keeps its defaults.
    out = h;
    return true;
}

namespace {

// The XYSCSS= extension repeats the colour format (420JPEG, 420P10, MONO16,
// ...). At a new depth it is rewritten for it in the same letter case, or
// dropped (empty result) when its value is not a format this reader knows.
std::string xyscss_for_depth(const std::string& field, int depth) {
    static const char prefix[] = "XYSCSS=";
    const std::string value = field.substr(sizeof(prefix) - 1);
    // parse_colour_tag knows lower case only, so it gets a lowered copy while `has_lower`
    // remembers how the value was written.
    std::string lower = value;
    bool has_lower = false;
    for (char& c : lower) {
        if (c >= 'a' && c <= 'z') {
            has_lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    colour_format format;
    if (!parse_colour_tag(lower, format)) {
        return std::string();
    }
    std::string tag = colour_tag_for_depth(format, depth);
    // A value without lower-case letters gets a tag in capitals: "420P10" at 8 bits becomes
    // "420JPEG", and a bare "444" at 10 bits becomes "444P10".
    if (!has_lower) {
        for (char& c : tag) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
    }
    return prefix + tag;
}

}  // namespace

// Returns the line with its newline; a caller that parses it again, as make_second_pass does, must
// remove that first.
std::string output_header_line(const stream_header& header, int output_depth) {
    std::string line = "YUV4MPEG2";
    const std::string tag = colour_tag_for_depth(header.format, output_depth);
    const bool depth_changes = output_depth != header.format.depth;
    for (const std::string& field : header.fields) {
        std::string out = field;
        if (field[0] == 'C') {
            out = "C" + tag;
        } else if (depth_changes && field.compare(0, 7, "XYSCSS=") == 0) {
            out = xyscss_for_depth(field, output_depth);
            // An empty result drops the field, because its old value could contradict the new
            // depth.
            if (out.empty()) {
                continue;
            }
        }
        line += ' ';
        line += out;
    }
    // A header without a C field stands for the default format, so a new depth has to be spelled
    // out.
    if (!header.has_colour_tag && output_depth != header.format.depth) {
        line += " C" + tag;
    }
    line += '\n';
    return line;
}

// Luma comes first, then the two chroma planes, whose sizes round up: a width of 1919 in 4:2:0
// gives (1919 + 1) / 2 = 960.
std::vector<plane_size> stored_planes(const stream_header& header) {
    std::vector<plane_size> planes;
    planes.push_back({header.width, header.height});
    if (!header.format.mono) {
        const int fw = 1 << header.format.chroma_width_shift;
        const int fh = 1 << header.format.chroma_height_shift;
        const plane_size chroma{(header.width + fw - 1) / fw, (header.height + fh - 1) / fh};
        planes.push_back(chroma);
        planes.push_back(chroma);
    }
    return planes;
}

// Counts samples only, without the FRAME line. At 1920x1080 in 4:2:0, 8 bits take 2073600 + 2 *
// 518400 = 3110400 bytes, and any greater depth takes twice that.
int64_t frame_payload_bytes(const stream_header& header, int depth) {
    const int64_t bytes_per_sample = depth > 8 ? 2 : 1;
    int64_t total = 0;
    for (const plane_size& p : stored_planes(header)) {
        total += static_cast<int64_t>(p.width) * p.height * bytes_per_sample;
    }
    return total;
}

// The newline is consumed but not stored. End of input before any byte is `end`, after some bytes
// `truncated`.
stream_reader::status stream_reader::read_line(std::string& line) {
    line.clear();
    for (;;) {
        const int c = std::getc(stream_);
        if (c == EOF) {
            if (std::ferror(stream_)) {
                error_number_ = errno;
                return status::failed;
            }
            return line.empty() ? status::end : status::truncated;
        }
        if (c == '\n') {
            return status::ok;
        }
        // A line passes if it takes at most max_line_length bytes with its newline. This bounds
        // the memory used when the input has no newline at all.
        if (line.size() + 1 >= max_line_length) {
            line.push_back(static_cast<char>(c));
            return status::too_long;
        }
        line.push_back(static_cast<char>(c));
    }
}

stream_reader::status stream_reader::read_block(unsigned char* data, std::size_t size,
                                                std::size_t& got) {
    // `got` is set in every case, so a caller can tell how much of a short block arrived.
    got = std::fread(data, 1, size, stream_);
    if (got == size) {
        return status::ok;
    }
    if (std::ferror(stream_)) {
        error_number_ = errno;
        return status::failed;
    }
    return got == 0 ? status::end : status::truncated;
}

// The word must stand alone or be followed by a space and parameters: "FRAME Ip" passes, "FRAMES"
// does not.
bool is_frame_header(const std::string& line) {
    return line.compare(0, 5, "FRAME") == 0 && (line.size() == 5 || line[5] == ' ');
}

// Hops from one FRAME line to the next without reading the payloads. Dividing the file size would
// not do, as FRAME lines may differ in length.
int64_t count_complete_frames(std::FILE* stream, int64_t payload_bytes) {
    const int64_t start = kalvo::platform::stream_position(stream);
    const int64_t size = kalvo::platform::file_size(stream);
    if (start < 0 || size < 0) {
        return -1;
    }
    int64_t frames = 0;
    int64_t pos = start;
    stream_reader reader(stream);
    std::string line;
    while (pos < size) {
        // Anything that is not a whole FRAME line ends the count, and the frames before it still
        // stand.
        if (!kalvo::platform::seek_stream(stream, pos) ||
            reader.read_line(line) != stream_reader::status::ok ||
            !is_frame_header(line)) {
            break;
        }
        // The 1 is the newline that read_line leaves out: a bare FRAME line with 3110400 bytes of
        // payload moves `pos` by 3110406. A frame reaching past the end of the file is not
        // counted.
        const int64_t frame_end = pos + static_cast<int64_t>(line.size()) + 1 + payload_bytes;
        if (frame_end > size) {
            break;
        }
        ++frames;
        pos = frame_end;
    }
    // An error flag left by the reads above would make a later short read look like a failure, so
    // the flags are cleared before the position is restored.
    std::clearerr(stream);
    if (!kalvo::platform::seek_stream(stream, start)) {
        return -1;
    }
    return frames;
}

}  // namespace kalvo_cli
