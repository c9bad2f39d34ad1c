#include "tools/second_pass.h"

#include "tools/exit_status.h"
#include "tools/frame_io.h"
#include "tools/messages.h"

namespace kalvo_cli {

namespace {

class two_passes final : public deband_filter {
public:
    two_passes(const frame_layout& first, const frame_layout& second, int output_depth)
        : first_layout_(first), second_layout_(second), output_depth_(output_depth) {}

    int output_depth() const override { return output_depth_; }
    const frame_layout& read_layout() const override { return first_layout_; }
    const frame_layout& written_layout() const override { return second_layout_; }
    // The first pass's destination lies between the two.
    uint64_t slot_bytes() const override {
        return first_layout_.slot_bytes() + second_layout_.dst_bytes + buffer_slack;
    }
    std::unique_ptr<slot_pool> make_slot_pool() const override {
        return std::make_unique<slot_pool>(first_layout_.src_bytes, second_layout_.dst_bytes,
                                           first_layout_.dst_bytes);
    }
    bool process(frame_slot& slot, int frame_index) const override {
        if (!process_planes(first_core_.get(), first_layout_, frame_index, slot.mid, slot.src)) {
            return false;
        }
        // The second pass reads the first's planes as a second process would
        // read them from a 16-bit stream: their padding repeats their edges.
        for (const plane_layout& p : second_layout_.planes) {
            repeat_edges(slot.mid + p.src_offset, p, p.src_pitch, 2);
        }
        return process_planes(second_core_.get(), second_layout_, frame_index, slot.dst, slot.mid);
    }

    core_handle first_core_;
    core_handle second_core_;

private:
    frame_layout first_layout_;
    frame_layout second_layout_;
    int output_depth_;
};

}  // namespace

int make_second_pass(const stream_header& header, _kalvo_params_t first, _kalvo_params_t second,
                     int64_t num_frames, const std::string& option, const std::string& input_name,
                     std::unique_ptr<deband_filter>& out) {
    // The first pass writes 16 bits; the second reads them and writes the
    // depth asked for (the input's when none is).
    const int output_depth = second.output_depth == -1 ? header.format.depth : second.output_depth;
    second.output_depth = output_depth;
    first.output_depth = internal_depth;
    // The 16-bit stream between the two, as the second would read it.
    stream_header mid;
    std::string error;
    std::string line = output_header_line(header, internal_depth);
    line.pop_back();  // its end of line
    if (!parse_stream_header(line, mid, error)) {
        say(input_name + ": no 16-bit stream for the second pass: " + error);
        return exit_bad_input;
    }
    const frame_layout first_layout = make_frame_layout(header, internal_depth);
    auto passes =
        std::make_unique<two_passes>(first_layout, make_frame_layout(mid, output_depth), output_depth);
    if (int status = check_frame_budget(header, output_depth, passes->slot_bytes())) return status;
    if (int status = create_core(header, first_layout, first, num_frames, "", passes->first_core_)) return status;
    if (int status = check_library_sizes(header, first_layout, output_depth)) return status;
    if (int status = create_core(mid, passes->written_layout(), second, num_frames,
                                 "the second pass (" + option + ") over ", passes->second_core_)) {
        return status;
    }
    out = std::move(passes);
    return exit_done;
}

}  // namespace kalvo_cli
