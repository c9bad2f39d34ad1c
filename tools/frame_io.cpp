/*
 * Moves frames between the stream and the slots. The reader keeps the FRAME line in the slot,
 * reads the stored samples of each plane into rows a pitch apart, and calls repeat_edges to fill
 * the padding; the writer later sends that same line and the stored part of the destination
 * planes, leaving padding out. Failures come back as results, with the reason kept in the reader's
 * error text or the writer's error number.
 */
#include "tools/frame_io.h"

#include <cerrno>
#include <cstring>

#include "tools/messages.h"

namespace kalvo_cli {

// The samples follow the FRAME line without any marker, so planes must be read in layout order and
// at exactly their stored sizes; one byte too many or too few would misplace the next FRAME line.
read_result frame_reader::read(frame_slot& slot, int64_t index) {
    const std::string frame_name = "frame " + std::to_string(index) + " (counting from 0)";
    switch (reader_.read_line(slot.frame_line)) {
        case stream_reader::status::ok:
            break;
        case stream_reader::status::end:
            // Only here, before any byte of a frame, does the end of the input count as a normal
            // end and leave error_ alone.
            return read_result::end;
        case stream_reader::status::failed:
            error_ = "cannot read " + frame_name + " of " + name_ + ": " + error_text(reader_.error_number());
            return read_result::failed;
        case stream_reader::status::truncated:
            error_ = name_ + " ends inside the FRAME line of " + frame_name;
            return read_result::failed;
        case stream_reader::status::too_long:
            error_ = frame_name + " of " + name_ + " does not begin with a FRAME line";
            return read_result::failed;
    }
    if (!is_frame_header(slot.frame_line)) {
        error_ = frame_name + " of " + name_ +
                 " does not begin with FRAME: the stream is damaged or its header does not "
                 "describe its frames";
        return read_result::failed;
    }

    const std::size_t bytes = static_cast<std::size_t>(layout_.in_bytes);
    const int64_t payload = frame_payload_bytes(header_, header_.format.depth);
    // Counts across planes for the message: with planes of 256, 64 and 64 bytes, an input that
    // stops 10 bytes into the second reports 266.
    int64_t got_total = 0;
    for (const plane_layout& p : layout_.planes) {
        unsigned char* base = slot.src + p.src_offset;
        const std::size_t row_bytes = static_cast<std::size_t>(p.stored_width) * bytes;
        // Rows that fill their pitch exactly are read in one piece.
        const bool whole = row_bytes == static_cast<std::size_t>(p.src_pitch);
        // A row that fills its pitch has no gap after it, so the stored rows are contiguous;
        // otherwise each row is read alone to skip the gap.
        const int blocks = whole ? 1 : p.stored_height;
        const std::size_t block_bytes = whole ? row_bytes * static_cast<std::size_t>(p.stored_height)
                                              : row_bytes;
        for (int r = 0; r < blocks; ++r) {
            std::size_t got = 0;
            const stream_reader::status s =
                reader_.read_block(base + static_cast<std::size_t>(r) * p.src_pitch, block_bytes, got);
            got_total += static_cast<int64_t>(got);
            if (s == stream_reader::status::failed) {
                error_ = "cannot read " + frame_name + " of " + name_ + ": " +
                         error_text(reader_.error_number());
                return read_result::failed;
            }
            // Once the FRAME line is read, running out of input is a failure, even exactly between
            // two planes.
            if (s != stream_reader::status::ok) {
                error_ = name_ + " ends inside " + frame_name + ": " + std::to_string(got_total) +
                         " of its " + std::to_string(payload) + " bytes of samples arrived";
                return read_result::failed;
            }
        }
        // Must follow the reading of the whole plane, since it copies from the last stored column
        // and row.
        repeat_edges(base, p, p.src_pitch, bytes);
    }
    return read_result::frame;
}

// With 5x3 samples stored in a 6x4 plane, column 4 is copied to column 5 in rows 0 to 2, then row
// 2 to row 3. Padding needs a stored size of at least 1 to copy from; where the sizes are equal
// nothing is touched.
void repeat_edges(unsigned char* base, const plane_layout& p, int pitch, std::size_t bytes) {
    const std::size_t stride = static_cast<std::size_t>(pitch);
    // Padding columns repeat the last sample of the row.
    if (p.width > p.stored_width) {
        for (int r = 0; r < p.stored_height; ++r) {
            unsigned char* row = base + static_cast<std::size_t>(r) * stride;
            for (int c = p.stored_width; c < p.width; ++c) {
                std::memcpy(row + static_cast<std::size_t>(c) * bytes,
                            row + static_cast<std::size_t>(p.stored_width - 1) * bytes, bytes);
            }
        }
    }
    // Padding rows repeat the last row.
    for (int r = p.stored_height; r < p.height; ++r) {
        // Copies the full padded width, so the columns must be filled first for the corner to be
        // right.
        std::memcpy(base + static_cast<std::size_t>(r) * stride,
                    base + static_cast<std::size_t>(p.stored_height - 1) * stride,
                    static_cast<std::size_t>(p.width) * bytes);
    }
}

bool frame_writer::write_bytes(const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, output_) != size) {
        // Saved at once, before a later call can change errno.
        error_number_ = errno;
        return false;
    }
    return true;
}

bool frame_writer::write(const frame_slot& slot) {
    // The line end is written separately, after the stored line. A false return from here on may
    // leave part of the frame in the output.
    if (!write_bytes(slot.frame_line.data(), slot.frame_line.size()) || !write_bytes("\n", 1)) {
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(layout_.out_bytes);
    for (const plane_layout& p : layout_.planes) {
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

}  // namespace kalvo_cli
