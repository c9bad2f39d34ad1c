#include "tools/deband_job.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "include/kalvo.h"

#include "tools/frame_pipeline.h"
#include "tools/threads.h"
#include "tools/options.h"
#include "platform/platform.h"
#include "tools/y4m.h"

#ifndef KALVO_VERSION_TEXT
#  define KALVO_VERSION_TEXT "unknown"
#endif

namespace kalvo_cli {

namespace {

// Frame count assumed for the random tables when a pipe does not tell it.
constexpr int64_t assumed_frame_count = 1000;

void say(const std::string& message) {
    std::fprintf(stderr, "kalvo: %s\n", message.c_str());
    std::fflush(stderr);
}

// The system's text for an error number.
std::string error_text(int error_number) {
    const char* text = std::strerror(error_number);
    return text ? std::string(text) : std::string("error ") + std::to_string(error_number);
}

std::string plural(int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Where one plane lives in a slot's buffers, and how big it is.
struct plane_layout {
    kalvo_plane code = PLANE_Y;
    int stored_width = 0;      // samples per row in the stream
    int stored_height = 0;     // rows in the stream
    int width = 0;             // samples per row handed to the library
    int height = 0;            // rows handed to the library
    int src_pitch = 0;
    int dst_pitch = 0;
    std::size_t src_offset = 0;
    std::size_t dst_offset = 0;
};

// The pipe buffer asked for on a piped input or output (the usual cap for
// unprivileged programs on Linux).
constexpr std::size_t pipe_buffer_bytes = std::size_t{1} << 20;

// Bytes at the end of each buffer beyond the last row, so that a kernel
// walking whole blocks of samples stays inside.
constexpr std::size_t buffer_slack = 128;
constexpr std::size_t buffer_alignment = 64;

// Slots made before the first frame, in bytes; more are made only as the
// frames in flight grow.
constexpr uint64_t eager_slot_memory = uint64_t{256} << 20;

int round_up(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

// A slot's buffer: memory for large frames from the platform layer, which
// backs it with large pages where it can, so that the first fill of a slot
// takes few page faults.
struct large_buffer_deleter {
    void operator()(unsigned char* p) const { kalvo::platform::free_large_buffer(p); }
};
using large_buffer = std::unique_ptr<unsigned char, large_buffer_deleter>;

struct frame_slot {
    large_buffer src_storage;
    large_buffer dst_storage;
    unsigned char* src = nullptr;  // aligned start
    unsigned char* dst = nullptr;
    std::string frame_line;        // the FRAME line as read, without newline
};

// A buffer of `size` bytes, aligned to buffer_alignment (the platform's
// large buffers are). The frames fill it as they arrive, so it is not cleared
// up front (which would commit the memory of every slot before the first
// frame); only the slack at its end is, so that a kernel reading past the
// last row reads defined bytes.
unsigned char* aligned_start(large_buffer& storage, std::size_t size) {
    storage.reset(static_cast<unsigned char*>(kalvo::platform::allocate_large_buffer(size)));
    if (!storage) {
        throw std::bad_alloc();
    }
    unsigned char* start = storage.get();
    const std::size_t slack = std::min(size, buffer_slack);
    std::memset(start + size - slack, 0, slack);
    return start;
}

// Progress on standard error: frames done, frames per second and, when the
// count is known, time left.
class progress_meter {
public:
    progress_meter(bool enabled, int64_t total)
        : enabled_(enabled), terminal_(kalvo::platform::is_terminal(stderr)), total_(total),
          start_(std::chrono::steady_clock::now()), last_(start_) {}

    void update(int64_t done, bool final_update) {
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
            std::fprintf(stderr, "\r%-70s", line);
            if (final_update) {
                std::fputc('\n', stderr);
            }
        } else {
            std::fprintf(stderr, "%s\n", line);
        }
        std::fflush(stderr);
    }

private:
    bool enabled_;
    bool terminal_;
    int64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

class deband_job {
public:
    explicit deband_job(const cli_options& options) : options_(options) {}
    ~deband_job() {
        kalvo_destroy(core_);
        if (input_ && input_ != stdin) {
            std::fclose(input_);
        }
        if (output_ && output_ != stdout) {
            std::fclose(output_);
        }
    }

    int run();

private:
    int open_input();
    int read_header();
    int create_core(const _kalvo_params_t& params);
    int open_output();
    bool allocate_slots(int count, int ready);
    bool allocate_slot(frame_slot& slot);

    read_result read_frame(frame_slot& slot, int64_t index);
    bool process_frame(frame_slot& slot, int64_t index);
    bool process_plane(frame_slot& slot, int frame_index, const plane_layout& p);
    bool write_frame(frame_slot& slot);
    bool write_bytes(const void* data, std::size_t size);

    const cli_options& options_;
    std::string input_name_;
    std::string output_name_;
    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
    std::unique_ptr<stream_reader> reader_;
    stream_header header_;
    int output_depth_ = 8;
    int64_t num_frames_ = 1;
    bool frame_count_known_ = false;
    kalvo_core_t* core_ = nullptr;
    std::vector<plane_layout> planes_;
    std::size_t src_frame_bytes_ = 0;
    std::size_t dst_frame_bytes_ = 0;
    std::vector<frame_slot> slots_;
    std::string read_error_;
    int write_errno_ = 0;
};

int deband_job::open_input() {
    if (options_.input == "-") {
        input_name_ = "standard input";
        input_ = stdin;
        kalvo::platform::set_binary_mode(stdin);
    } else {
        input_name_ = options_.input;
        input_ = std::fopen(options_.input.c_str(), "rb");
        if (!input_) {
            say("cannot open " + input_name_ + ": " + error_text(errno));
            return exit_bad_input;
        }
    }
    // A wide pipe lets the program upstream hand over whole frames at once.
    kalvo::platform::widen_pipe_buffer(input_, pipe_buffer_bytes);
    reader_ = std::make_unique<stream_reader>(input_);
    return exit_done;
}

int deband_job::read_header() {
    std::string line;
    const stream_reader::status status = reader_->read_line(line);
    const bool signature = line.compare(0, 9, "YUV4MPEG2") == 0;
    switch (status) {
        case stream_reader::status::ok:
            break;
        case stream_reader::status::end:
            say(input_name_ + " is empty: not a YUV4MPEG2 stream");
            return exit_bad_input;
        case stream_reader::status::failed:
            say("cannot read " + input_name_ + ": " + error_text(reader_->error_number()));
            return exit_bad_input;
        case stream_reader::status::truncated:
        case stream_reader::status::too_long:
            if (signature) {
                say(status == stream_reader::status::truncated
                        ? input_name_ + " ends inside its stream header"
                        : "the stream header of " + input_name_ + " has no end of line within " +
                              std::to_string(max_line_length) + " bytes");
                return exit_bad_input;
            }
            break;
    }
    const bool signature_and_space =
        signature && (line.size() == 9 || line[9] == ' ');
    if (!signature_and_space) {
        say(input_name_ + " is not a YUV4MPEG2 stream: it does not begin with \"YUV4MPEG2 \"");
        return exit_bad_input;
    }
    std::string error;
    if (!parse_stream_header(line, header_, error)) {
        say(input_name_ + ": " + error);
        return exit_bad_input;
    }
    return exit_done;
}

int deband_job::create_core(const _kalvo_params_t& params_in) {
    _kalvo_params_t params = params_in;
    const colour_format& f = header_.format;
    if (params.output_depth == -1) {
        params.output_depth = f.depth;
    }
    output_depth_ = params.output_depth;

    // The library needs luma sizes that are multiples of the chroma factors;
    // odd sizes are padded by repeating the last column and row, and the
    // padding is cropped again on output. (Frames under 16 samples are left
    // for the library to refuse.)
    const int fw = 1 << f.chroma_width_shift;
    const int fh = 1 << f.chroma_height_shift;
    int width = header_.width;
    int height = header_.height;
    if (width >= 16 && height >= 16) {
        width = round_up(width, fw);
        height = round_up(height, fh);
    }

    // The planes' places in a slot's buffers.
    const int in_bytes = f.depth > 8 ? 2 : 1;
    const int out_bytes = output_depth_ > 8 ? 2 : 1;
    const std::vector<plane_size> stored = stored_planes(header_);
    const kalvo_plane codes[3] = {PLANE_Y, PLANE_CB, PLANE_CR};
    src_frame_bytes_ = 0;
    dst_frame_bytes_ = 0;
    uint64_t frame_bytes = 2 * buffer_slack;
    bool chroma_fits = true;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        plane_layout p;
        p.code = codes[i];
        p.stored_width = stored[i].width;
        p.stored_height = stored[i].height;
        p.width = i == 0 ? width : width >> f.chroma_width_shift;
        p.height = i == 0 ? height : height >> f.chroma_height_shift;
        if (p.width < p.stored_width || p.height < p.stored_height) {
            chroma_fits = false;
        }
        p.src_pitch = round_up(p.width * in_bytes, static_cast<int>(buffer_alignment));
        p.dst_pitch = round_up(p.width * out_bytes, static_cast<int>(buffer_alignment));
        p.src_offset = src_frame_bytes_;
        p.dst_offset = dst_frame_bytes_;
        const uint64_t rows = static_cast<uint64_t>(p.height);
        frame_bytes += (static_cast<uint64_t>(p.src_pitch) + static_cast<uint64_t>(p.dst_pitch)) * rows;
        src_frame_bytes_ += static_cast<std::size_t>(p.src_pitch) * static_cast<std::size_t>(p.height);
        dst_frame_bytes_ += static_cast<std::size_t>(p.dst_pitch) * static_cast<std::size_t>(p.height);
        planes_.push_back(p);
    }
    // A frame whose buffers alone exceed the memory budget is refused before
    // anything is allocated for it. (An output depth out of range is left
    // for the library to refuse.)
    if (output_depth_ >= 8 && output_depth_ <= 16 && frame_bytes > slot_memory_budget) {
        char gib[32];
        std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(frame_bytes) / (1 << 30));
        say("a frame of the " + std::to_string(header_.width) + "x" +
            std::to_string(header_.height) + " C" + f.tag + " stream needs " +
            std::to_string(frame_bytes) + " bytes (" + gib +
            " GiB) of buffers, more than the memory budget of " +
            std::to_string(slot_memory_budget >> 30) + " GiB");
        return exit_bad_input;
    }

    _kalvo_video_info_t vi;
    vi.width = width;
    vi.height = height;
    vi.chroma_width_subsampling = f.chroma_width_shift;
    vi.chroma_height_subsampling = f.chroma_height_shift;
    vi.pixel_mode = f.depth > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH;
    vi.depth = f.depth;
    vi.num_frames = static_cast<int32_t>(num_frames_ > INT32_MAX ? INT32_MAX : num_frames_);

    char message[512];
    const int code = kalvo_create(&vi, &params, &core_, message, sizeof message, INTERFACE_VERSION);
    if (code != RESULT_SUCCESS) {
        if (code == RESULT_OUT_OF_MEMORY) {
            say("not enough memory for the filter of a " + std::to_string(header_.width) + "x" +
                std::to_string(header_.height) + " stream");
        } else {
            say("the library refused the " + std::to_string(header_.width) + "x" +
                std::to_string(header_.height) + " C" + f.tag + " stream (code " +
                std::to_string(code) + "): " + message);
        }
        return exit_refused;
    }
    if (output_depth_ < 8 || output_depth_ > 16) {
        say("output depth " + std::to_string(output_depth_) + " is not between 8 and 16");
        return exit_refused;
    }

    if (!chroma_fits) {
        say("the " + std::to_string(header_.width) + "x" + std::to_string(header_.height) +
            " C" + f.tag + " stream has chroma planes the library cannot hold");
        return exit_refused;
    }
    return exit_done;
}

int deband_job::open_output() {
    if (options_.output == "-") {
        output_name_ = "standard output";
        output_ = stdout;
        kalvo::platform::set_binary_mode(stdout);
    } else {
        output_name_ = options_.output;
        // Opening the input for writing would empty it before it is read.
        if (kalvo::platform::is_same_file(input_, options_.output.c_str())) {
            say("INPUT and OUTPUT are the same file: " + options_.output);
            return exit_bad_usage;
        }
        output_ = std::fopen(options_.output.c_str(), "wb");
        if (!output_) {
            say("cannot open " + output_name_ + " for writing: " + error_text(errno));
            return exit_write_failed;
        }
    }
    std::setvbuf(output_, nullptr, _IOFBF, 1 << 20);
    // Through a narrow pipe every few pages of a frame wait for the reading
    // program to be scheduled, which all-busy workers delay.
    kalvo::platform::widen_pipe_buffer(output_, pipe_buffer_bytes);
    return exit_done;
}

bool deband_job::allocate_slot(frame_slot& s) {
    try {
        s.src = aligned_start(s.src_storage, src_frame_bytes_ + buffer_slack);
        s.dst = aligned_start(s.dst_storage, dst_frame_bytes_ + buffer_slack);
    } catch (const std::bad_alloc&) {
        s = frame_slot();
        return false;
    }
    return true;
}

// Room for `count` slots, of which the first `ready` get their buffers now;
// the others get them when the frames in flight grow to them.
bool deband_job::allocate_slots(int count, int ready) {
    slots_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < ready; ++i) {
        if (!allocate_slot(slots_[static_cast<std::size_t>(i)])) {
            slots_.clear();
            return false;
        }
    }
    return true;
}

read_result deband_job::read_frame(frame_slot& slot, int64_t index) {
    const std::string frame_name = "frame " + std::to_string(index) + " (counting from 0)";
    switch (reader_->read_line(slot.frame_line)) {
        case stream_reader::status::ok:
            break;
        case stream_reader::status::end:
            return read_result::end;
        case stream_reader::status::failed:
            read_error_ = "cannot read " + frame_name + " of " + input_name_ + ": " +
                          error_text(reader_->error_number());
            return read_result::failed;
        case stream_reader::status::truncated:
            read_error_ = input_name_ + " ends inside the FRAME line of " + frame_name;
            return read_result::failed;
        case stream_reader::status::too_long:
            read_error_ = frame_name + " of " + input_name_ + " does not begin with a FRAME line";
            return read_result::failed;
    }
    if (!is_frame_header(slot.frame_line)) {
        read_error_ = frame_name + " of " + input_name_ +
                      " does not begin with FRAME: the stream is damaged or its header does not "
                      "describe its frames";
        return read_result::failed;
    }

    const std::size_t bytes = header_.format.depth > 8 ? 2 : 1;
    const int64_t payload = frame_payload_bytes(header_, header_.format.depth);
    int64_t got_total = 0;
    for (const plane_layout& p : planes_) {
        unsigned char* base = slot.src + p.src_offset;
        const std::size_t row_bytes = static_cast<std::size_t>(p.stored_width) * bytes;
        // Rows that fill their pitch exactly are read in one piece.
        const bool whole = row_bytes == static_cast<std::size_t>(p.src_pitch);
        const int blocks = whole ? 1 : p.stored_height;
        const std::size_t block_bytes = whole ? row_bytes * static_cast<std::size_t>(p.stored_height)
                                              : row_bytes;
        for (int r = 0; r < blocks; ++r) {
            std::size_t got = 0;
            const stream_reader::status s =
                reader_->read_block(base + static_cast<std::size_t>(r) * p.src_pitch, block_bytes, got);
            got_total += static_cast<int64_t>(got);
            if (s == stream_reader::status::failed) {
                read_error_ = "cannot read " + frame_name + " of " + input_name_ + ": " +
                              error_text(reader_->error_number());
                return read_result::failed;
            }
            if (s != stream_reader::status::ok) {
                read_error_ = input_name_ + " ends inside " + frame_name + ": " +
                              std::to_string(got_total) + " of its " + std::to_string(payload) +
                              " bytes of samples arrived";
                return read_result::failed;
            }
            // Padding columns repeat the last sample of the row.
            unsigned char* row = base + static_cast<std::size_t>(r) * p.src_pitch;
            for (int c = p.stored_width; c < p.width; ++c) {
                std::memcpy(row + static_cast<std::size_t>(c) * bytes,
                            row + static_cast<std::size_t>(p.stored_width - 1) * bytes, bytes);
            }
        }
        // Padding rows repeat the last row.
        for (int r = p.stored_height; r < p.height; ++r) {
            std::memcpy(base + static_cast<std::size_t>(r) * p.src_pitch,
                        base + static_cast<std::size_t>(p.stored_height - 1) * p.src_pitch,
                        static_cast<std::size_t>(p.width) * bytes);
        }
    }
    return read_result::frame;
}

bool deband_job::process_plane(frame_slot& slot, int frame_index, const plane_layout& p) {
    return kalvo_process_plane(core_, frame_index, p.code, slot.dst + p.dst_offset, p.dst_pitch,
                               slot.src + p.src_offset, p.src_pitch) == RESULT_SUCCESS;
}

bool deband_job::process_frame(frame_slot& slot, int64_t index) {
    // A chunk's frames carry their index in the film. The grain offsets
    // repeat every num_frames frames, so the index is taken modulo the count
    // to stay in range for very long streams.
    const int frame_index = static_cast<int>((options_.first_frame + index) % num_frames_);
    for (const plane_layout& p : planes_) {
        if (!process_plane(slot, frame_index, p)) {
            return false;
        }
    }
    return true;
}

bool deband_job::write_bytes(const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, output_) != size) {
        write_errno_ = errno;
        return false;
    }
    return true;
}

bool deband_job::write_frame(frame_slot& slot) {
    if (!write_bytes(slot.frame_line.data(), slot.frame_line.size()) || !write_bytes("\n", 1)) {
        return false;
    }
    const std::size_t bytes = output_depth_ > 8 ? 2 : 1;
    for (const plane_layout& p : planes_) {
        const unsigned char* base = slot.dst + p.dst_offset;
        const std::size_t row_bytes = static_cast<std::size_t>(p.stored_width) * bytes;
        if (row_bytes == static_cast<std::size_t>(p.dst_pitch)) {
            if (!write_bytes(base, row_bytes * static_cast<std::size_t>(p.stored_height))) {
                return false;
            }
            continue;
        }
        for (int r = 0; r < p.stored_height; ++r) {
            if (!write_bytes(base + static_cast<std::size_t>(r) * p.dst_pitch, row_bytes)) {
                return false;
            }
        }
    }
    return true;
}

int deband_job::run() {
    _kalvo_params_t params;
    std::string error;
    if (!build_parameters(options_, params, error)) {
        say(error);
        return exit_bad_usage;
    }
    if (options_.input != "-" && options_.input == options_.output) {
        say("INPUT and OUTPUT are the same file: " + options_.input);
        return exit_bad_usage;
    }
    if (int status = open_input()) {
        return status;
    }
    if (int status = read_header()) {
        return status;
    }

    int64_t counted = -1;
    if (kalvo::platform::is_regular_file(input_)) {
        counted = count_complete_frames(input_, frame_payload_bytes(header_, header_.format.depth));
    }
    // The frames this run writes, for the progress line: those of a file, or
    // what is left of the film from the first frame.
    int64_t frames_to_write = counted;
    if (options_.num_frames > 0) {
        num_frames_ = options_.num_frames;
        frame_count_known_ = true;
        if (frames_to_write < 0) {
            frames_to_write = num_frames_ - options_.first_frame;
        }
    } else {
        if (counted >= 0) {
            num_frames_ = counted > 0 ? counted : 1;
            frame_count_known_ = true;
        } else {
            num_frames_ = assumed_frame_count;
            say("the frame count of " + input_name_ +
                " cannot be read ahead; the random tables assume " +
                std::to_string(assumed_frame_count) +
                " frames (give --num-frames N with the stream's frame count to match a run on "
                "the file)");
        }
    }

    if (int status = create_core(params)) {
        return status;
    }
    if (int status = open_output()) {
        return status;
    }
    const std::string header_line = output_header_line(header_, output_depth_);
    if (!write_bytes(header_line.data(), header_line.size())) {
        say("cannot write to " + output_name_ + ": " + error_text(write_errno_));
        return exit_write_failed;
    }

    int threads = options_.threads > 0 ? options_.threads : kalvo::platform::processor_count();
    const uint64_t slot_bytes = src_frame_bytes_ + dst_frame_bytes_ + 2 * buffer_slack;
    const int in_flight = frames_in_flight(threads, slot_bytes);
    threads = std::min(threads, in_flight);
    // The frames in flight start with what fits in a small share of the
    // memory budget, at least three (one read, one processed, one written):
    // frames beyond the workers' bare need absorb the jitter of scheduling.
    // Beyond that they grow, up to in_flight, only while the workers wait
    // for frames, so that a stream of large frames bound by its input and
    // output keeps few.
    const int first_slots = std::min<int>(
        in_flight, static_cast<int>(std::max<uint64_t>(3, eager_slot_memory / slot_bytes)));
    if (!allocate_slots(in_flight, first_slots)) {
        say("not enough memory for " + std::to_string(first_slots) + " frames in flight");
        return exit_bad_input;
    }

    const bool show_progress =
        options_.progress == progress_mode::on ||
        (options_.progress == progress_mode::automatic && kalvo::platform::is_terminal(stderr));
    progress_meter progress(show_progress, frame_count_known_ ? frames_to_write : 0);

    pipeline_stages stages;
    stages.read = [this](int slot, int64_t index) {
        return read_frame(slots_[static_cast<std::size_t>(slot)], index);
    };
    stages.process = [this](int slot, int64_t index) {
        return process_frame(slots_[static_cast<std::size_t>(slot)], index);
    };
    stages.write = [this](int slot, int64_t) { return write_frame(slots_[static_cast<std::size_t>(slot)]); };
    stages.written = [&progress](int64_t done) { progress.update(done, false); };
    stages.add_slot = [this](int slot) { return allocate_slot(slots_[static_cast<std::size_t>(slot)]); };

    frame_pipeline pipeline(threads, in_flight, first_slots);
    const pipeline_outcome outcome = pipeline.run(stages);
    progress.update(outcome.frames_written, true);

    // What was finished is kept: flush it before any message.
    bool flushed = std::fflush(output_) == 0;
    if (!flushed && !outcome.write_failed) {
        write_errno_ = errno;
    }
    if (output_ != stdout) {
        const bool closed = std::fclose(output_) == 0;
        if (!closed && flushed && !outcome.write_failed) {
            write_errno_ = errno;
        }
        flushed = flushed && closed;
        output_ = nullptr;
    }

    const std::string written = plural(outcome.frames_written, "frame") + " written";
    if (outcome.write_failed || !flushed) {
        std::string reason = error_text(write_errno_);
        if (kalvo::platform::is_broken_pipe(write_errno_)) {
            reason += " (the reading program has closed the pipe)";
        }
        say("cannot write to " + output_name_ + ": " + reason + "; " + written);
        return exit_write_failed;
    }
    if (outcome.process_failed) {
        say("the library could not process frame " + std::to_string(outcome.failed_frame) + "; " +
            written);
        return exit_refused;
    }
    if (outcome.read_failed) {
        say(read_error_ + "; the " + plural(outcome.frames_written, "complete frame") +
            " before it " + (outcome.frames_written == 1 ? "was" : "were") + " written");
        return exit_bad_input;
    }
    return exit_done;
}

}  // namespace

int frames_in_flight(int threads, uint64_t frame_bytes) {
    // Two frames in flight beyond the workers keep them busy while the
    // calling thread reads and writes; very large frames are held to the
    // memory budget, down to a single frame.
    const uint64_t wanted = static_cast<uint64_t>(threads < 1 ? 1 : threads) + 2;
    const uint64_t fit = frame_bytes > 0 ? slot_memory_budget / frame_bytes : wanted;
    return static_cast<int>(std::max<uint64_t>(1, std::min(wanted, fit)));
}

int run_kalvo(const std::vector<std::string>& args) {
    kalvo::platform::ignore_broken_pipe_signal();
    cli_options options;
    std::string error;
    if (!parse_command_line(args, options, error)) {
        say(error);
        return exit_bad_usage;
    }
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return std::fflush(stdout) == 0 ? exit_done : exit_write_failed;
    }
    if (options.version) {
        std::printf("kalvo %s (interface version %d)\n", KALVO_VERSION_TEXT, INTERFACE_VERSION);
        return std::fflush(stdout) == 0 ? exit_done : exit_write_failed;
    }
    try {
        deband_job job(options);
        return job.run();
    } catch (const std::bad_alloc&) {
        say("not enough memory");
        return exit_bad_input;
    }
}

}  // namespace kalvo_cli
