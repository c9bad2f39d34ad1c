// kalvo-y4m-copy: the plain copy that the program's benchmark measures it
// against. It reads a YUV4MPEG2 stream the way kalvo does (the stream header,
// then per frame its FRAME line and its samples into a frame buffer, with the
// program's own reader) and writes it the way kalvo does (one 1 MiB-buffered
// stream, a pipe widened as kalvo widens it), on one thread and without any
// filtering: the stream's input and output cost alone.
//
// Usage: kalvo-y4m-copy INPUT   (writes the stream to standard output)
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/y4m.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: kalvo-y4m-copy INPUT\n", stderr);
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::fprintf(stderr, "kalvo-y4m-copy: cannot open %s\n", argv[1]);
        return 1;
    }
    kalvo::platform::set_binary_mode(stdout);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
    kalvo::platform::widen_pipe_buffer(stdout, std::size_t{1} << 20);
    kalvo_cli::stream_reader reader(in);
    std::string line;
    kalvo_cli::stream_header header;
    std::string error;
    if (reader.read_line(line) != kalvo_cli::stream_reader::status::ok ||
        !kalvo_cli::parse_stream_header(line, header, error)) {
        std::fprintf(stderr, "kalvo-y4m-copy: %s is not a YUV4MPEG2 stream %s\n", argv[1],
                     error.c_str());
        return 1;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::vector<unsigned char> frame(
        static_cast<std::size_t>(kalvo_cli::frame_payload_bytes(header, header.format.depth)));
    int64_t frames = 0;
    for (;; ++frames) {
        const kalvo_cli::stream_reader::status s = reader.read_line(line);
        if (s == kalvo_cli::stream_reader::status::end) {
            break;
        }
        std::size_t got = 0;
        if (s != kalvo_cli::stream_reader::status::ok ||
            reader.read_block(frame.data(), frame.size(), got) != kalvo_cli::stream_reader::status::ok) {
            std::fprintf(stderr, "kalvo-y4m-copy: frame %lld of %s is damaged\n",
                         static_cast<long long>(frames), argv[1]);
            return 1;
        }
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
            std::fwrite(frame.data(), 1, frame.size(), stdout) != frame.size()) {
            return 4;
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 4;
}
