// kalvo-shader: writes a user shader for mpv and libplacebo that debands a
// stream at playback as kalvo does, for the frame size and format of a
// YUV4MPEG2 stream's header, with the options of kalvo.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/deband_filter.h"
#include "tools/deband_job.h"
#include "tools/frame_layout.h"
#include "tools/messages.h"
#include "tools/options.h"
#include "tools/y4m.h"

namespace {

using namespace kalvo_cli;

// The depth the shader writes when none is asked for: the player dithers to
// the display itself.
constexpr int default_shader_depth = 16;

// Reports and hands the status straight back, so a refusal fits in one return statement. The inner
// call is qualified because this overload hides the one-argument one.
int say(const std::string& text, int status) {
    kalvo_cli::say(text);
    return status;
}

const char* const usage =
    "Usage: kalvo-shader [options] INPUT SHADER\n"
    "Writes SHADER, a user shader for mpv (--glsl-shaders=SHADER) and libplacebo\n"
    "(ffmpeg's libplacebo filter, custom_shader_path=SHADER) that debands video of\n"
    "the frame size and format of INPUT, a YUV4MPEG2 stream (- for standard input;\n"
    "only its header and frame count are read), as kalvo would with the same\n"
    "options. It takes kalvo's filter options (see kalvo --help) and --num-frames.\n"
    "The shader writes 16 bits unless --output-depth is given; error diffusion\n"
    "(--dither-algo 3) and --dynamic-grain have no shader form. Frames of another\n"
    "size pass through the shader unchanged.\n";

// Writes the first `length` bytes of `text`, not all of it: the buffer that run passes is one byte
// longer than the shader. Binary mode keeps line ends as the library wrote them on every system.
int write_file(const std::string& path, const std::vector<char>& text, std::size_t length) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        return say("cannot open " + path + ": " + std::strerror(errno), exit_write_failed);
    }
    // Buffered bytes may reach the disk only at the close, so a full disk can show up there first.
    // Both calls run before either result is tested, so the file is closed after a failed write
    // too.
    const bool written = std::fwrite(text.data(), 1, length, out) == length;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        return say("cannot write " + path + ": " + std::strerror(errno), exit_write_failed);
    }
    return exit_done;
}

// Goes from options to parameters, header, frame count, core and text, and returns an exit status
// at the first step that fails. The output file is touched only by the last step.
int run(const std::vector<std::string>& args) {
    cli_options options;
    std::string error;
    if (!parse_command_line(args, options, error)) {
        return say(error, exit_bad_usage);
    }
    if (options.help) {
        std::fputs(usage, stdout);
        return exit_done;
    }
    if (options.version) {
        std::printf("kalvo-shader %s\n", KALVO_VERSION_TEXT);
        return exit_done;
    }
    // Refused before the input is opened. When both options are given, the message names
    // --second-pass.
    if (options.second_pass || options.first_frame > 0) {
        return say(std::string(options.second_pass ? "--second-pass" : "--first-frame") +
                       " has no shader form: the shader is one pass over whole frames",
                   exit_bad_usage);
    }
    _kalvo_params_t params;
    if (!build_parameters(options, params, error)) {
        return say(error, exit_bad_usage);
    }
    // -1 means no depth was asked for. It is settled here because the frame layout, the core and
    // the refusal below all take the depth from `params`.
    if (params.output_depth == -1) {
        params.output_depth = default_shader_depth;
    }

    std::FILE* input = options.input == "-" ? stdin : std::fopen(options.input.c_str(), "rb");
    const std::string input_name = options.input == "-" ? "standard input" : options.input;
    if (!input) {
        return say("cannot open " + input_name + ": " + std::strerror(errno), exit_bad_input);
    }
    // A unique_ptr holding null never calls its deleter, so standard input stays open while a file
    // opened here is closed on every return below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(input == stdin ? nullptr : input, std::fclose);
    stream_reader reader(input);
    std::string line;
    stream_header header;
    // Reads exactly one line, which leaves the stream at the first FRAME line, where the count
    // below has to start.
    if (reader.read_line(line) != stream_reader::status::ok || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
        return say(input_name + " is not a YUV4MPEG2 stream: it does not begin with \"YUV4MPEG2 \"",
                   exit_bad_input);
    }
    if (!parse_stream_header(line, header, error)) {
        return say(input_name + ": " + error, exit_bad_input);
    }
    const colour_format& f = header.format;
    if (f.mono) {
        return say(input_name + " is a mono stream: the shader debands Y, Cb and Cr", exit_refused);
    }
    // With 4:2:0 both shifts are 1, so each side must divide by 2: 1920x1080 passes, 1919x1080
    // leaves a remainder of 1 and is refused.
    if (header.width % (1 << f.chroma_width_shift) != 0 || header.height % (1 << f.chroma_height_shift) != 0) {
        return say("the " + std::to_string(header.width) + "x" + std::to_string(header.height) + " C" +
                       f.tag + " stream has a size that is no multiple of its chroma subsampling, which "
                       "the shader does not serve",
                   exit_refused);
    }
    // A count given by --num-frames wins. Without one, only a regular file is counted, since
    // counting seeks; a pipe keeps 0 and a failed count gives -1, and both end in the refusal
    // below.
    int64_t frames = options.num_frames;
    if (frames == 0 && kalvo::platform::is_regular_file(input)) {
        frames = count_complete_frames(input, frame_payload_bytes(header, f.depth));
    }
    if (frames <= 0) {
        return say("the frame count of " + input_name + " cannot be read, and it seeds the random "
                   "tables: give --num-frames N",
                   exit_bad_usage);
    }

    // Owns the core until run returns; `core` below only borrows it for both calls of
    // kalvo_write_shader.
    core_handle owner;
    const int created = create_core(header, make_frame_layout(header, params.output_depth), params,
                                    frames, "", owner);
    if (created != exit_done) {
        return created;
    }
    const kalvo_core_t* core = owner.get();
    std::size_t length = 0;
    // The first call has no buffer and only asks for the length; the second, further down, fills a
    // buffer of that size.
    int code = kalvo_write_shader(core, nullptr, 0, &length);
    // The core already exists, so an invalid value here is taken to mean options without a shader
    // form. Dynamic grain is looked at first, error diffusion is the remaining case.
    if (code == RESULT_INVALID_VALUE) {
        return say(params.dynamic_grain
                       ? "--dynamic-grain has no shader form: a player's frame counter counts "
                         "redraws, not video frames; leave it off"
                       : "error diffusion (--dither-algo 3, the default) carries each sample's error "
                         "along its row and has no shader form at output depth " +
                             std::to_string(params.output_depth) +
                             ": give --dither-algo 2 (ordered dither) or 1 (truncation), or leave "
                             "--output-depth out for 16 bits",
                   exit_bad_usage);
    }
    std::vector<char> text;
    if (code == RESULT_SUCCESS) {
        try {
            text.resize(length + 1);
        } catch (const std::bad_alloc&) {
            // Running out of memory becomes a result code, so it skips the second call and shares
            // the error report below.
            code = RESULT_OUT_OF_MEMORY;
        }
    }
    if (code == RESULT_SUCCESS) {
        code = kalvo_write_shader(core, text.data(), text.size(), &length);
    }
    if (code != RESULT_SUCCESS) {
        return say(code == RESULT_OUT_OF_MEMORY ? "not enough memory for the shader's text"
                                                : "the library could not write the shader",
                   exit_refused);
    }
    // Opening the output truncates it, so this comes last: a refusal further up leaves an existing
    // shader file as it was.
    return write_file(options.output, text, length);
}

}  // namespace

// The program name is set before anything can be reported, and argv[0] is left out of the
// arguments.
int main(int argc, char** argv) {
    kalvo_cli::program_name() = "kalvo-shader";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return run(args);
}
