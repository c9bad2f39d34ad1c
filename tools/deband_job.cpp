#include "tools/deband_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "include/kalvo.h"
#include "platform/platform.h"
#include "tools/deband_filter.h"
#include "tools/frame_io.h"
#include "tools/frame_pipeline.h"
#include "tools/help_text.h"
#include "tools/messages.h"
#include "tools/one_pass.h"
#include "tools/options.h"
#include "tools/progress_meter.h"
#include "tools/second_pass.h"
#include "tools/slot_pool.h"
#include "tools/y4m.h"

#ifndef KALVO_VERSION_TEXT
#  define KALVO_VERSION_TEXT "unknown"
#endif

namespace kalvo_cli {

namespace {

// Frame count assumed for the random tables when a pipe does not tell it.
constexpr int64_t assumed_frame_count = 1000;

// The pipe buffer asked for on a piped input or output (the usual cap for
// unprivileged programs on Linux).
constexpr std::size_t pipe_buffer_bytes = std::size_t{1} << 20;

class deband_job {
public:
    explicit deband_job(const cli_options& options) : options_(options) {}
    ~deband_job() {
        if (input_ && input_ != stdin) {
            std::fclose(input_);
        }
        if (output_ && output_ != stdout) {
            std::fclose(output_);
        }
    }

    int run();

private:
    int read_parameters(_kalvo_params_t& params);
    int open_input();
    int read_header();
    void count_frames();
    int make_filter(const _kalvo_params_t& params);
    int open_output();
    int write_header();
    int make_slots(int& threads, int& in_flight, int& ready);
    pipeline_outcome stream_frames(int threads, int in_flight, int ready);
    bool process_frame(frame_slot& slot, int64_t index);
    int finish(const pipeline_outcome& outcome);

    const cli_options& options_;
    std::string input_name_;
    std::string output_name_;
    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
    std::unique_ptr<stream_reader> reader_;
    stream_header header_;
    int64_t num_frames_ = 1;         // the film's frame count, for the random tables
    int64_t frames_to_write_ = 0;    // for the progress line; 0 when unknown
    _kalvo_params_t second_params_{};  // the second pass's record, when there is one
    std::unique_ptr<deband_filter> filter_;
    std::unique_ptr<slot_pool> slots_;
    std::unique_ptr<frame_writer> writer_;
    std::string read_error_;  // what stopped the reading, when it failed
};

// The steps of a run: the parameters, the input and its header, the filter,
// the output and its header, the slots, then the frames; what was finished
// is kept whatever fails.
int deband_job::run() {
    _kalvo_params_t params;
    int threads = 0, in_flight = 0, ready = 0;
    if (int status = read_parameters(params)) return status;
    if (int status = open_input()) return status;
    if (int status = read_header()) return status;
    count_frames();
    if (int status = make_filter(params)) return status;
    if (int status = open_output()) return status;
    if (int status = write_header()) return status;
    if (int status = make_slots(threads, in_flight, ready)) return status;
    return finish(stream_frames(threads, in_flight, ready));
}

int deband_job::read_parameters(_kalvo_params_t& params) {
    std::string error;
    if (!build_parameters(options_, params, error) ||
        (options_.second_pass && !build_second_pass_parameters(options_, params, second_params_, error))) {
        say(error);
        return exit_bad_usage;
    }
    if (options_.input != "-" && options_.input == options_.output) {
        say("INPUT and OUTPUT are the same file: " + options_.input);
        return exit_bad_usage;
    }
    return exit_done;
}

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

// The film's frame count: given, or that of a file, or assumed for a pipe.
void deband_job::count_frames() {
    int64_t counted = -1;
    if (kalvo::platform::is_regular_file(input_)) {
        counted = count_complete_frames(input_, frame_payload_bytes(header_, header_.format.depth));
    }
    // The frames this run writes, for the progress line: those of a file, or
    // what is left of the film from the first frame.
    int64_t to_write = counted;
    bool known = false;
    if (options_.num_frames > 0) {
        num_frames_ = options_.num_frames;
        known = true;
        if (to_write < 0) {
            to_write = num_frames_ - options_.first_frame;
        }
    } else if (counted >= 0) {
        num_frames_ = counted > 0 ? counted : 1;
        known = true;
    } else {
        num_frames_ = assumed_frame_count;
        say("the frame count of " + input_name_ + " cannot be read ahead; the random tables assume " +
            std::to_string(assumed_frame_count) +
            " frames (give --num-frames N with the stream's frame count to match a run on the file)");
    }
    frames_to_write_ = known ? to_write : 0;
}

// One pass, or two.
int deband_job::make_filter(const _kalvo_params_t& params) {
    if (!options_.second_pass) {
        return make_one_pass(header_, params, num_frames_, filter_);
    }
    return make_second_pass(header_, params, second_params_, num_frames_,
                            "--second-pass \"" + options_.second_pass_params + "\"", input_name_,
                            filter_);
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

int deband_job::write_header() {
    writer_ = std::make_unique<frame_writer>(output_, filter_->written_layout());
    // The input's header, changed only for the depth written.
    const std::string header_line = output_header_line(header_, filter_->output_depth());
    if (!writer_->write_bytes(header_line.data(), header_line.size())) {
        say("cannot write to " + output_name_ + ": " + error_text(writer_->error_number()));
        return exit_write_failed;
    }
    return exit_done;
}

// The workers, the frames in flight and the slots made before the first
// frame (tools/slot_pool.h says how many).
int deband_job::make_slots(int& threads, int& in_flight, int& ready) {
    threads = options_.threads > 0 ? options_.threads : kalvo::platform::processor_count();
    const uint64_t slot_bytes = filter_->slot_bytes();
    in_flight = frames_in_flight(threads, slot_bytes);
    threads = std::min(threads, in_flight);
    ready = first_slots(in_flight, slot_bytes);
    slots_ = filter_->make_slot_pool();
    if (!slots_->reserve(in_flight, ready)) {
        say("not enough memory for " + std::to_string(ready) + " frames in flight");
        return exit_bad_input;
    }
    return exit_done;
}

pipeline_outcome deband_job::stream_frames(int threads, int in_flight, int ready) {
    const bool show_progress =
        options_.progress == progress_mode::on ||
        (options_.progress == progress_mode::automatic && kalvo::platform::is_terminal(stderr));
    progress_meter progress(show_progress, frames_to_write_);
    frame_reader reader(*reader_, input_name_, header_, filter_->read_layout());

    pipeline_stages stages;
    stages.read = [this, &reader](int slot, int64_t index) { return reader.read((*slots_)[slot], index); };
    stages.process = [this](int slot, int64_t index) { return process_frame((*slots_)[slot], index); };
    stages.write = [this](int slot, int64_t) { return writer_->write((*slots_)[slot]); };
    stages.written = [&progress](int64_t done) { progress.update(done, false); };
    stages.add_slot = [this](int slot) { return slots_->make_ready(slot); };

    frame_pipeline pipeline(threads, in_flight, ready);
    pipeline_outcome outcome = pipeline.run(stages);
    progress.update(outcome.frames_written, true);
    read_error_ = reader.error();
    return outcome;
}

bool deband_job::process_frame(frame_slot& slot, int64_t index) {
    // A chunk's frames carry their index in the film. The grain offsets
    // repeat every num_frames frames, so the index is taken modulo the count
    // to stay in range for very long streams.
    return filter_->process(slot, static_cast<int>((options_.first_frame + index) % num_frames_));
}

// What was finished is kept: the output is flushed before any message, and
// the status tells the first thing that failed.
int deband_job::finish(const pipeline_outcome& outcome) {
    int write_errno = writer_->error_number();
    bool flushed = std::fflush(output_) == 0;
    if (!flushed && !outcome.write_failed) {
        write_errno = errno;
    }
    if (output_ != stdout) {
        const bool closed = std::fclose(output_) == 0;
        if (!closed && flushed && !outcome.write_failed) {
            write_errno = errno;
        }
        flushed = flushed && closed;
        output_ = nullptr;
    }

    const std::string written = plural(outcome.frames_written, "frame") + " written";
    if (outcome.write_failed || !flushed) {
        std::string reason = error_text(write_errno);
        if (kalvo::platform::is_broken_pipe(write_errno)) {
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
