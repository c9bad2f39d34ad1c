/*
 * Wraps one deband core as a deband_filter: make_one_pass settles the depth, derives the layout
 * and has the core created, and process then runs that core over the planes of one slot per call.
 */
#include "tools/one_pass.h"

#include "tools/exit_status.h"

namespace kalvo_cli {

namespace {

class one_pass final : public deband_filter {
public:
    one_pass(const frame_layout& layout, int output_depth) : layout_(layout), output_depth_(output_depth) {}

    int output_depth() const override { return output_depth_; }
    const frame_layout& read_layout() const override { return layout_; }
    const frame_layout& written_layout() const override { return layout_; }
    uint64_t slot_bytes() const override { return layout_.slot_bytes(); }
    std::unique_ptr<slot_pool> make_slot_pool() const override {
        return std::make_unique<slot_pool>(layout_.src_bytes, layout_.dst_bytes);
    }
    bool process(frame_slot& slot, int frame_index) const override {
        return process_planes(core_.get(), layout_, frame_index, slot.dst, slot.src);
    }

    // Public so that make_one_pass can have create_core fill it in place, which must happen before
    // process uses it.
    core_handle core_;

private:
    frame_layout layout_;
    int output_depth_;
};

}  // namespace

int make_one_pass(const stream_header& header, _kalvo_params_t params, int64_t num_frames,
                  std::unique_ptr<deband_filter>& out) {
    // The -1 has to be replaced first, since the layout and the checks below take the depth
    // itself.
    if (params.output_depth == -1) {
        params.output_depth = header.format.depth;
    }
    const frame_layout layout = make_frame_layout(header, params.output_depth);
    auto pass = std::make_unique<one_pass>(layout, params.output_depth);
    if (int status = check_frame_budget(header, params.output_depth, pass->slot_bytes())) return status;
    if (int status = create_core(header, layout, params, num_frames, "", pass->core_)) return status;
    if (int status = check_library_sizes(header, layout, params.output_depth)) return status;
    // Reached only when each step returned 0; a refusal leaves out as it was.
    out = std::move(pass);
    return exit_done;
}

}  // namespace kalvo_cli
