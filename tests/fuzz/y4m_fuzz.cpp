// Fuzzes the YUV4MPEG2 stream reader of the command-line program with whole
// streams: the header line, the frame lines and the samples, read as the
// program reads them, from a real file (so that the frame count can seek).
// Besides the sanitizers' findings it checks:
// - a refused header comes with a message, an accepted one with a size in
//   1..max_dimension and a colour format that reads back from its own tag;
// - the plane sizes cover the frame (chroma rounded up) and the payload is
//   their sum at the depth's sample size;
// - the header written at every output depth reads back as the same stream
//   at that depth, every field kept (the colour tag added or changed, an
//   unknown XYSCSS= dropped) and no newline but the last;
// - the frames counted on the file are exactly the frames read one after
//   another until the first that is truncated or lacks its FRAME line, and
//   counting leaves the position where it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/y4m.h"

namespace {

using kalvo_cli::stream_reader;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// One file for every input, rewritten each time.
std::FILE* input_file() {
    static std::FILE* file = std::tmpfile();
    require(file != nullptr, "a temporary file");
    return file;
}

void check_header(const kalvo_cli::stream_header& h) {
    require(h.width >= 1 && h.width <= kalvo_cli::max_dimension, "width in range");
    require(h.height >= 1 && h.height <= kalvo_cli::max_dimension, "height in range");
    require(h.format.depth >= 8 && h.format.depth <= 16, "depth in range");
    kalvo_cli::colour_format again;
    require(kalvo_cli::parse_colour_tag(h.format.tag, again), "the tag reads back");
    require(again.depth == h.format.depth && again.mono == h.format.mono &&
                again.chroma_width_shift == h.format.chroma_width_shift &&
                again.chroma_height_shift == h.format.chroma_height_shift,
            "the tag reads back as the same format");

    const std::vector<kalvo_cli::plane_size> planes = kalvo_cli::stored_planes(h);
    require(planes.size() == (h.format.mono ? 1u : 3u), "one or three planes");
    require(planes[0].width == h.width && planes[0].height == h.height, "luma is the frame");
    for (std::size_t p = 1; p < planes.size(); ++p) {
        const int fw = 1 << h.format.chroma_width_shift;
        const int fh = 1 << h.format.chroma_height_shift;
        require(planes[p].width >= 1 && (planes[p].width - 1) * fw < h.width &&
                    planes[p].width * fw >= h.width,
                "chroma width rounds up");
        require(planes[p].height >= 1 && (planes[p].height - 1) * fh < h.height &&
                    planes[p].height * fh >= h.height,
                "chroma height rounds up");
    }
    for (int depth = 8; depth <= 16; ++depth) {
        int64_t sum = 0;
        for (const kalvo_cli::plane_size& p : planes) {
            sum += static_cast<int64_t>(p.width) * p.height * (depth > 8 ? 2 : 1);
        }
        require(kalvo_cli::frame_payload_bytes(h, depth) == sum, "the payload is the planes' sum");

        const std::string line = kalvo_cli::output_header_line(h, depth);
        require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                "the output header is one line");
        kalvo_cli::stream_header out;
        std::string error;
        require(kalvo_cli::parse_stream_header(line.substr(0, line.size() - 1), out, error),
                "the output header reads back");
        require(out.width == h.width && out.height == h.height && out.format.depth == depth &&
                    out.format.mono == h.format.mono &&
                    out.format.chroma_width_shift == h.format.chroma_width_shift &&
                    out.format.chroma_height_shift == h.format.chroma_height_shift,
                "the output header describes the same stream at the output depth");
        require(out.has_colour_tag || depth == h.format.depth, "a changed depth is tagged");
        std::size_t dropped = 0;
        for (const std::string& field : h.fields) {
            dropped += field.compare(0, 7, "XYSCSS=") == 0 ? 1 : 0;
        }
        const std::size_t added = !h.has_colour_tag && depth != h.format.depth ? 1 : 0;
        require(out.fields.size() + dropped >= h.fields.size() + added &&
                    out.fields.size() <= h.fields.size() + added,
                "every field kept, only XYSCSS= dropped");
        if (depth == h.format.depth) {
            require(out.fields == h.fields, "at the input depth the header is unchanged");
        }
    }
}

// Reads the frames as the program does; returns how many were complete.
int64_t read_frames(std::FILE* file, int64_t payload) {
    stream_reader reader(file);
    std::vector<unsigned char> block(static_cast<std::size_t>(payload));
    std::string line;
    int64_t frames = 0;
    for (;;) {
        if (reader.read_line(line) != stream_reader::status::ok ||
            !kalvo_cli::is_frame_header(line)) {
            return frames;
        }
        std::size_t got = 0;
        if (reader.read_block(block.data(), block.size(), got) != stream_reader::status::ok) {
            require(got < block.size(), "a short block is short");
            return frames;
        }
        require(got == block.size(), "a full block is full");
        ++frames;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::FILE* file = input_file();
    std::rewind(file);
    require(ftruncate(fileno(file), 0) == 0, "the file emptied");
    require(std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0,
            "the input written");
    std::rewind(file);

    stream_reader reader(file);
    std::string line;
    const stream_reader::status status = reader.read_line(line);
    require(line.size() < kalvo_cli::max_line_length, "a line within the limit");
    if (status != stream_reader::status::ok) {
        return 0;
    }
    kalvo_cli::stream_header header;
    std::string error;
    if (!kalvo_cli::parse_stream_header(line, header, error)) {
        require(!error.empty(), "a refused header has a message");
        return 0;
    }
    require(error.empty(), "an accepted header has no message");
    check_header(header);

    // Frames larger than the input cannot be complete: the count is 0
    // without reading them.
    const int64_t payload = kalvo_cli::frame_payload_bytes(header, header.format.depth);
    const long start = std::ftell(file);
    const int64_t counted = kalvo_cli::count_complete_frames(file, payload);
    require(counted >= 0, "a file can be counted");
    require(std::ftell(file) == start, "counting leaves the position");
    if (payload <= static_cast<int64_t>(size)) {
        require(read_frames(file, payload) == counted, "counted frames are the frames read");
    } else {
        require(counted == 0, "no frame larger than the file");
    }
    return 0;
}
