// A frame between the stream and a slot: read from its FRAME line into the
// slot's source planes, padded to the sizes the library is handed; and
// written from the slot's destination planes, cropped to the stream's sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "tools/frame_layout.h"
#include "tools/frame_pipeline.h"
#include "tools/slot_pool.h"
#include "tools/y4m.h"

namespace kalvo_cli {

// Fills the padding of plane `p` (the columns and rows beyond its stored
// sizes, up to the sizes handed to the library) by repeating its last column
// and then its last row; its rows lie `pitch` bytes apart from `base`, with
// `bytes` per sample.
void repeat_edges(unsigned char* base, const plane_layout& p, int pitch, std::size_t bytes);

class frame_reader {
public:
    // `name` names the input in messages.
    frame_reader(stream_reader& reader, std::string name, const stream_header& header,
                 const frame_layout& layout)
        : reader_(reader), name_(std::move(name)), header_(header), layout_(layout) {}

    // Reads frame `index` (counting from 0) into `slot`; after a failure
    // error() tells what went wrong.
    read_result read(frame_slot& slot, int64_t index);
    const std::string& error() const { return error_; }

private:
    stream_reader& reader_;
    std::string name_;
    const stream_header& header_;
    const frame_layout& layout_;
    std::string error_;
};

class frame_writer {
public:
    frame_writer(std::FILE* output, const frame_layout& layout) : output_(output), layout_(layout) {}

    // Writes the frame in `slot`: its FRAME line and its planes.
    bool write(const frame_slot& slot);
    // Writes raw bytes (the stream header).
    bool write_bytes(const void* data, std::size_t size);
    // The error number of the write that failed.
    int error_number() const { return error_number_; }

private:
    std::FILE* output_;
    const frame_layout& layout_;
    int error_number_ = 0;
};

}  // namespace kalvo_cli
