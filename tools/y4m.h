// YUV4MPEG2 streams: the stream header with its colour tag, the frame
// layout, and a reader for frame headers and samples.
//
// A stream is a header line "YUV4MPEG2" followed by space-separated fields
// (W width, H height, F rate, I interlacing, A aspect, C colour, X
// extensions; other letters are kept as they are), then frames, each a line
// "FRAME" with optional parameters followed by the planes Y, Cb, Cr (or Y
// alone for mono). Samples above 8 bits are 16-bit little-endian words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kalvo_cli {

// Longest header or frame-header line accepted, newline included.
constexpr std::size_t max_line_length = 65536;
// Largest width or height accepted.
constexpr int max_dimension = 32768;

struct colour_format {
    int chroma_width_shift = 1;   // log2 of the horizontal chroma factor
    int chroma_height_shift = 1;  // log2 of the vertical chroma factor
    bool mono = false;            // luma plane only
    int depth = 8;                // bits per sample, 8..16
    std::string tag = "420jpeg";  // the tag as written, without the C
};

// Reads a colour tag (the text after C): 420jpeg, 420paldv, 420mpeg2, 420,
// 422, 444, 411, mono, the high-bit forms 420p9..420p16, 422pN, 444pN, 411pN
// and mono9..mono16. False for anything else.
bool parse_colour_tag(const std::string& tag, colour_format& out);

// The colour tag of `format` stored at `depth` bits. The tag is kept as it
// was when the depth does not change; 8-bit 4:2:0 made from a high-bit
// stream (whose tags carry no chroma siting) is tagged 420jpeg.
std::string colour_tag_for_depth(const colour_format& format, int depth);

// The supported tags, for messages.
const char* supported_colour_tags();

struct stream_header {
    int width = 0;
    int height = 0;
    colour_format format;
    bool has_colour_tag = false;
    std::vector<std::string> fields;  // every field after the signature, in order
};

// Parses a header line without its newline. On failure returns false and a
// message naming the field.
bool parse_stream_header(const std::string& line, stream_header& out, std::string& error);

// The header line, newline included, for the stream at `output_depth`: every
// field kept in its order, the colour tag changed for the depth (added at the
// end when the input had none and the depth is not 8). When the depth
// changes, an XYSCSS= extension is rewritten to match (420P10 to 420JPEG for
// 8 bits, in its own letter case), or dropped when its value is unknown.
std::string output_header_line(const stream_header& header, int output_depth);

struct plane_size {
    int width = 0;
    int height = 0;
};

// Sizes of the stored planes (Y, then Cb and Cr unless mono). Chroma planes
// of odd sizes round up: ceil(width / factor) by ceil(height / factor).
std::vector<plane_size> stored_planes(const stream_header& header);

// Bytes of the samples of one frame at `depth` bits (without the FRAME line).
int64_t frame_payload_bytes(const stream_header& header, int depth);

// Reads the stream line by line and block by block from a C stream.
class stream_reader {
public:
    enum class status {
        ok,         // a line or the full block was read
        end,        // the stream ended before the first byte
        truncated,  // the stream ended inside the line or block
        too_long,   // no newline within max_line_length bytes
        failed,     // a read error; see error_number()
    };

    explicit stream_reader(std::FILE* stream) : stream_(stream) {}

    // Reads up to and without the next newline.
    status read_line(std::string& line);
    // Reads exactly `size` bytes; `got` tells how many arrived.
    status read_block(unsigned char* data, std::size_t size, std::size_t& got);
    int error_number() const { return error_number_; }

private:
    std::FILE* stream_;
    int error_number_ = 0;
};

// True for a frame-header line (without newline): "FRAME" alone or followed
// by a space and parameters.
bool is_frame_header(const std::string& line);

// Counts the complete frames of a regular file from its current position
// (just after the stream header) and returns to that position. Stops at the
// first frame that is truncated or does not begin with FRAME. Returns -1
// when the stream cannot be searched.
int64_t count_complete_frames(std::FILE* stream, int64_t payload_bytes);

}  // namespace kalvo_cli
