// Every vector kernel of the kernel table against the reference kernel on
// random planes and parameters, every sample inside the width compared; and
// the offset cache: what it holds, that later calls read no reference-table
// entry, that another pitch leaves it alone, that racing first calls build
// one record while the others wait for it, and what happens when memory is
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "core/core.h"
#include "platform/platform.h"
#include "kernels/kernel.h"
#include "kernels/kernel_table.h"
#include "kernels/output_stage.h"
#include "kernels/ordered_dither.h"
#include "kernels/offset_cache.h"

namespace {

using kalvo::ref_info;

// The highest level this processor can run.
int available_level() { return kalvo::resolve_opt(-1, kalvo::platform::query_cpu_features()); }

// variant = sample_mode * 2 + (blur_first ? 0 : 1) - 1, in 1..4.
int sample_mode_of(int variant) { return variant <= 2 ? 1 : 2; }
bool blur_first_of(int variant) { return variant % 2 == 1; }

// The kernel of a level for dither_algo 1..4 and a variant.
kalvo::deband_kernel_fn table(int dither, int opt, int variant) {
    return kalvo::kernel_at(opt, dither, sample_mode_of(variant), blur_first_of(variant));
}

// Pages that cannot be read or written on both sides of `bytes` bytes, the
// last of which ends where the page after it begins: any access past the
// end (or before the start) faults, also one made by an instruction that
// AddressSanitizer does not see (a gather).
struct guarded_pages {
    static constexpr size_t page = 4096;
    uint8_t* base = nullptr;
    size_t total = 0;
    uint8_t* data = nullptr;

    explicit guarded_pages(size_t bytes) {
        const size_t span = (bytes + page - 1) / page * page;
        total = span + 2 * page;
#if defined(_WIN32)
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, total, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old = 0;
        if (base && (!VirtualProtect(base, page, PAGE_NOACCESS, &old) ||
                     !VirtualProtect(base + page + span, page, PAGE_NOACCESS, &old))) {
            std::abort();
        }
#else
        void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
        if (base && (mprotect(base, page, PROT_NONE) != 0 || mprotect(base + page + span, page, PROT_NONE) != 0)) {
            std::abort();
        }
#endif
        if (!base) {
            std::abort();
        }
        data = base + page + (span - bytes);
    }
    ~guarded_pages() {
#if defined(_WIN32)
        VirtualFree(base, 0, MEM_RELEASE);
#else
        munmap(base, total);
#endif
    }
    guarded_pages(const guarded_pages&) = delete;
    guarded_pages& operator=(const guarded_pages&) = delete;
};

// A buffer of exactly `size` bytes starting `misalign` bytes after a 16-byte
// boundary, so that AddressSanitizer catches any access past its end; or,
// `guarded`, ending at a page that faults on any access.
struct exact_buffer {
    std::unique_ptr<uint8_t[]> storage;
    std::unique_ptr<guarded_pages> pages;
    uint8_t* data = nullptr;
    size_t size = 0;

    exact_buffer() = default;
    exact_buffer(size_t bytes, size_t misalign, bool guarded = false) : size(bytes) {
        if (guarded) {
            pages = std::make_unique<guarded_pages>(bytes);
            data = pages->data;
        } else {
            storage.reset(new uint8_t[bytes + misalign]);
            data = storage.get() + misalign;
        }
    }
};

// One plane stored with a signed pitch: row r starts at origin + r * pitch.
// The buffer spans exactly the rows' bytes, from the lowest row start to the
// end of the highest row.
struct plane_storage {
    int32_t row_bytes = 0;
    int32_t pitch = 0;
    int32_t height = 0;
    exact_buffer buffer;
    uint8_t* origin = nullptr;

    plane_storage() = default;
    plane_storage(int32_t bytes_per_row, int32_t row_pitch, int32_t rows, size_t misalign, bool guarded = false)
        : row_bytes(bytes_per_row), pitch(row_pitch), height(rows) {
        const size_t span = static_cast<size_t>(rows - 1) * static_cast<size_t>(std::abs(row_pitch)) +
                            static_cast<size_t>(bytes_per_row);
        buffer = exact_buffer(span, misalign, guarded);
        std::memset(buffer.data, 0xA5, span);
        origin = row_pitch >= 0 ? buffer.data
                                : buffer.data + static_cast<size_t>(rows - 1) * static_cast<size_t>(-row_pitch);
    }
    uint8_t* row(int32_t r) const { return origin + static_cast<std::ptrdiff_t>(r) * pitch; }
};

// Tables laid out as the core lays them out: 16-byte aligned, rows of a
// multiple of 16 entries, exactly stride x height entries.
template <typename T>
struct aligned_table {
    T* data = nullptr;
    explicit aligned_table(size_t entries)
        : data(static_cast<T*>(kalvo::platform::aligned_malloc(entries * sizeof(T), 16))) {
        std::memset(data, 0, entries * sizeof(T));
    }
    ~aligned_table() { kalvo::platform::aligned_free(data); }
    aligned_table(const aligned_table&) = delete;
    aligned_table& operator=(const aligned_table&) = delete;
};

struct plane_config {
    int32_t width = 16;
    int32_t height = 4;
    int32_t input_depth = 8;   // 8: bytes, else words
    int32_t output_depth = 8;  // 8: bytes, else words
    uint16_t threshold = 256;
    bool keep_tv_range = false;
    bool chroma = false;
    uint8_t width_subsampling = 0;
    uint8_t height_subsampling = 0;
    int32_t range = 15;
    int32_t grain_range = 256;
    int32_t src_padding = 0;  // bytes past the row
    int32_t dst_padding = 0;
    bool src_bottom_up = false;
    bool dst_bottom_up = false;
    size_t src_misalign = 0;
    size_t dst_misalign = 0;
    bool src_guarded = false;  // the source ends at a page that faults
    uint32_t seed = 1;
    int32_t noise = 0;  // 0: samples uniform over the depth; else a flat level with this much noise

    std::string describe() const {
        return "width " + std::to_string(width) + " height " + std::to_string(height) + " in " +
               std::to_string(input_depth) + " out " + std::to_string(output_depth) + " threshold " +
               std::to_string(threshold) + (keep_tv_range ? " tv" : "") + " ss " + std::to_string(width_subsampling) +
               "/" + std::to_string(height_subsampling) + " pad " + std::to_string(src_padding) + "/" +
               std::to_string(dst_padding) + (src_bottom_up ? " src-up" : "") + (dst_bottom_up ? " dst-up" : "") +
               " misalign " + std::to_string(src_misalign) + "/" + std::to_string(dst_misalign) + " seed " +
               std::to_string(seed);
    }
};

int32_t in_bytes(const plane_config& c) { return c.input_depth == 8 ? 1 : 2; }
int32_t out_bytes(const plane_config& c) { return c.output_depth == 8 ? 1 : 2; }

// Source plane, tables and two destinations (reference and vector).
struct test_plane {
    plane_config config;
    int32_t stride;
    plane_storage src;
    aligned_table<ref_info> info;
    aligned_table<int16_t> grain;

    explicit test_plane(const plane_config& c)
        : config(c),
          stride(((c.width - 1) | 15) + 1),
          src(c.width * in_bytes(c), (c.width * in_bytes(c) + c.src_padding) * (c.src_bottom_up ? -1 : 1), c.height,
              c.src_misalign, c.src_guarded),
          info(static_cast<size_t>(stride) * c.height),
          grain(static_cast<size_t>(stride) * c.height) {
        std::mt19937 gen(c.seed);
        const uint32_t max_value = (1u << c.input_depth) - 1;
        const uint32_t level = static_cast<uint32_t>(gen() % (max_value + 1));
        for (int32_t r = 0; r < c.height; ++r) {
            for (int32_t x = 0; x < c.width; ++x) {
                uint32_t v;
                if (c.noise == 0) {
                    v = static_cast<uint32_t>(gen() % (max_value + 1));
                } else {
                    const int64_t n = static_cast<int64_t>(level) + static_cast<int64_t>(gen() % (2 * c.noise + 1)) -
                                      c.noise;
                    v = static_cast<uint32_t>(std::clamp<int64_t>(n, 0, max_value));
                }
                set_sample(r, x, v);
                // Distances inside the plane in both sample modes; the
                // subsampling shifts only shorten them.
                const int32_t d = std::min({c.range, r, c.height - 1 - r, x, c.width - 1 - x});
                ref_info& e = info.data[static_cast<size_t>(r) * stride + x];
                e.ref1 = static_cast<int8_t>(d > 0 ? gen() % (d + 1) : 0);
                e.ref2 = static_cast<int8_t>(d > 0 ? gen() % (d + 1) : 0);
                e.grain_delta = static_cast<int16_t>(gen());
                grain.data[static_cast<size_t>(r) * stride + x] = static_cast<int16_t>(
                    static_cast<int32_t>(gen() % (2 * c.grain_range + 1)) - c.grain_range);
            }
            // The padding entries past the width: far distances and grain
            // that no stored sample may depend on.
            for (int32_t x = c.width; x < stride; ++x) {
                ref_info& e = info.data[static_cast<size_t>(r) * stride + x];
                e.ref1 = 31;
                e.ref2 = 31;
                grain.data[static_cast<size_t>(r) * stride + x] = static_cast<int16_t>(gen());
            }
        }
    }

    void set_sample(int32_t r, int32_t x, uint32_t v) {
        uint8_t* p = src.row(r) + static_cast<size_t>(x) * in_bytes(config);
        if (in_bytes(config) == 1) {
            *p = static_cast<uint8_t>(v);
        } else {
            const uint16_t w = static_cast<uint16_t>(v);
            std::memcpy(p, &w, 2);
        }
    }

    plane_storage make_destination() const {
        const int32_t row = config.width * out_bytes(config);
        return plane_storage(row, (row + config.dst_padding) * (config.dst_bottom_up ? -1 : 1), config.height,
                             config.dst_misalign);
    }

    // The error rows of one call: exactly the bytes the kernels may use,
    // 16-byte aligned, holding values left by an earlier call. Taken from
    // the plain heap, so that refusals made for a kernel do not hit them.
    struct error_rows {
        exact_buffer buffer;
        uint16_t* data = nullptr;
    };
    std::unique_ptr<error_rows> diffusion_rows() const {
        const size_t bytes = kalvo::error_diffusion_storage_bytes(config.width);
        auto rows = std::make_unique<error_rows>();
        rows->buffer = exact_buffer(bytes + 16, 0);
        const auto address = reinterpret_cast<uintptr_t>(rows->buffer.data);
        rows->data = reinterpret_cast<uint16_t*>(rows->buffer.data + ((16 - address % 16) % 16));
        std::fill(rows->data, rows->data + bytes / sizeof(uint16_t), uint16_t{0xBEEF});
        return rows;
    }

    kalvo::process_plane_params params(const plane_storage& dst, const error_rows* rows) const {
        kalvo::process_plane_params p;
        std::memset(&p, 0, sizeof(p));
        p.src_plane_ptr = src.origin;
        p.src_pitch = src.pitch;
        p.dst_plane_ptr = dst.origin;
        p.dst_pitch = dst.pitch;
        p.plane_width_in_pixels = config.width;
        p.plane_height_in_pixels = config.height;
        p.input_mode = config.input_depth == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
        p.input_depth = config.input_depth;
        p.output_mode = config.output_depth > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH;
        p.output_depth = config.output_depth;
        p.threshold = config.threshold;
        p.info_ptr_base = info.data;
        p.info_stride = stride;
        p.grain_buffer = grain.data;
        p.grain_buffer_stride = stride;
        p.width_subsampling = config.width_subsampling;
        p.height_subsampling = config.height_subsampling;
        p.pixel_max = config.keep_tv_range ? (config.chroma ? 0xF000 : 0xEB00) : 0xFFFF;
        p.pixel_min = config.keep_tv_range ? 0x1000 : 0;
        p.diffusion_storage = rows ? rows->data : nullptr;
        return p;
    }

    plane_storage run(kalvo::deband_kernel_fn kernel, kalvo::process_plane_context* context) const {
        plane_storage dst = make_destination();
        const auto rows = diffusion_rows();
        const kalvo::process_plane_params p = params(dst, rows.get());
        kernel(&p, context);
        return dst;
    }
};

// The first sample inside the width where two destinations differ, or "".
std::string first_difference(const plane_config& c, const plane_storage& a, const plane_storage& b) {
    const size_t row = static_cast<size_t>(c.width) * out_bytes(c);
    for (int32_t r = 0; r < c.height; ++r) {
        if (std::memcmp(a.row(r), b.row(r), row) != 0) {
            for (size_t i = 0; i < row; ++i) {
                if (a.row(r)[i] != b.row(r)[i]) {
                    return "row " + std::to_string(r) + " column " + std::to_string(i / out_bytes(c)) + ": " +
                           std::to_string(a.row(r)[i]) + " vs " + std::to_string(b.row(r)[i]);
                }
            }
        }
    }
    return "";
}

struct table_cell {
    int dither;  // 1..3, one for each dither form
    int opt;     // the lowest level that runs the cell's kernel set
    int variant;
};

kalvo::deband_kernel_fn kernel_of(const table_cell& cell) { return table(cell.dither, cell.opt, cell.variant); }

// Every vector cell this processor can run, each distinct kernel once: the
// kernel sets of the levels from 1 to the highest this processor has, each
// set once (level 2 runs the set of level 1, and an aarch64 build's levels
// all run the NEON set).
std::vector<table_cell> vector_cells() {
    std::vector<table_cell> cells;
    std::vector<const kalvo::kernel_set*> seen{kalvo::level_kernel_sets[0]};
    for (int opt = 1; opt <= available_level(); ++opt) {
        const kalvo::kernel_set* set = kalvo::level_kernel_sets[opt];
        if (std::find(seen.begin(), seen.end(), set) != seen.end()) {
            continue;
        }
        seen.push_back(set);
        for (int dither = 1; dither <= 3; ++dither) {
            for (int variant = 1; variant <= 4; ++variant) {
                cells.push_back({dither, opt, variant});
            }
        }
    }
    return cells;
}

std::vector<table_cell> cells_of_dither(int dither) {
    std::vector<table_cell> cells;
    for (const table_cell& cell : vector_cells()) {
        if (cell.dither == dither) {
            cells.push_back(cell);
        }
    }
    return cells;
}

kalvo::deband_kernel_fn reference_for(const table_cell& cell) { return table(cell.dither, 0, cell.variant); }

std::string cell_name(const table_cell& cell) {
    return std::string(kalvo::platform::family_name(kalvo::level_kernel_sets[cell.opt]->family)) + " dither " + std::to_string(cell.dither) +
           " opt " + std::to_string(cell.opt) + " variant " + std::to_string(cell.variant);
}

// Each cell against the reference kernel on the plane, the first difference
// a fatal failure. With `calls` > 0 each cell makes that many calls on one
// fresh slot (the first builds and publishes the offset cache, a later one
// reads it), which must hold a record afterwards; with 0, one call without
// a slot.
void expect_cells_match_on(const test_plane& plane, const std::vector<table_cell>& cells, int calls = 0) {
    for (const table_cell& cell : cells) {
        const plane_storage expected = plane.run(reference_for(cell), nullptr);
        kalvo::process_plane_context context;
        for (int call = 0; call < (calls > 0 ? calls : 1); ++call) {
            const plane_storage got = plane.run(kernel_of(cell), calls > 0 ? &context : nullptr);
            ASSERT_EQ(first_difference(plane.config, expected, got), "")
                << cell_name(cell) << " call " << call << ": " << plane.config.describe();
        }
        if (calls > 0) {
            EXPECT_NE(context.data.load(), nullptr) << cell_name(cell);
        }
        context.release_data();
    }
}

// Runs every vector cell on the plane twice with one fresh slot (the first
// call builds and publishes the cache, the second reads it) and compares
// both outputs with the reference kernel's.
void expect_cells_match(const plane_config& config) {
    const test_plane plane(config);
    expect_cells_match_on(plane, vector_cells(), 2);
}

plane_config random_config(std::mt19937& gen, int32_t width, int32_t height) {
    plane_config c;
    c.width = width;
    c.height = height;
    c.seed = static_cast<uint32_t>(gen());
    c.input_depth = gen() % 3 == 0 ? 8 : static_cast<int32_t>(9 + gen() % 8);
    c.output_depth = gen() % 3 == 0 ? 8 : static_cast<int32_t>(9 + gen() % 8);
    switch (gen() % 5) {
        case 0:
            c.threshold = 0;
            break;
        case 1:
            c.threshold = static_cast<uint16_t>(gen());
            break;
        default:
            c.threshold = static_cast<uint16_t>(gen() % 2048);
            break;
    }
    c.keep_tv_range = gen() % 2 == 0;
    c.chroma = gen() % 2 == 0;
    if (c.chroma) {
        c.width_subsampling = static_cast<uint8_t>(gen() % 3);
        c.height_subsampling = static_cast<uint8_t>(gen() % 3);
    }
    c.range = static_cast<int32_t>(gen() % 32);
    c.grain_range = gen() % 4 == 0 ? 0 : static_cast<int32_t>(gen() % 4096);
    c.src_padding = gen() % 2 == 0 ? 0 : static_cast<int32_t>(gen() % 9);
    c.dst_padding = gen() % 2 == 0 ? 0 : static_cast<int32_t>(gen() % 9);
    c.src_bottom_up = gen() % 3 == 0;
    c.dst_bottom_up = gen() % 3 == 0;
    c.src_misalign = gen() % 16;
    c.dst_misalign = gen() % 16;
    c.noise = gen() % 3 == 0 ? 0 : static_cast<int32_t>(gen() % 64) << (c.input_depth - 8);
    return c;
}

TEST(VectorKernel, EveryCellMatchesReferenceOnRandomPlanes) {
    std::mt19937 gen(7);
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 70; ++w) {
        widths.push_back(w);
    }
    for (int32_t w : {255, 257, 1920, 2034, 2035, 4100}) {
        widths.push_back(w);
    }
    for (int32_t width : widths) {
        const int32_t height = width > 70 ? static_cast<int32_t>(3 + gen() % 4) : static_cast<int32_t>(1 + gen() % 9);
        const plane_config config = random_config(gen, width, height);
        expect_cells_match(config);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Every input depth with every output depth, on one small plane each.
TEST(VectorKernel, EveryDepthPairMatchesReference) {
    std::mt19937 gen(11);
    for (int32_t in = 8; in <= 16; ++in) {
        for (int32_t out = 8; out <= 16; ++out) {
            plane_config config = random_config(gen, static_cast<int32_t>(9 + gen() % 30), 5);
            config.input_depth = in;
            config.output_depth = out;
            config.noise = static_cast<int32_t>(40) << (in - 8);
            expect_cells_match(config);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

struct named_case {
    const char* name;
    plane_config config;
};

plane_config make(int32_t width, int32_t height, int32_t in, int32_t out) {
    plane_config c;
    c.width = width;
    c.height = height;
    c.input_depth = in;
    c.output_depth = out;
    c.noise = 30 << (in - 8);
    return c;
}

TEST(VectorKernel, EdgeCasesMatchReference) {
    std::vector<named_case> cases;
    {
        plane_config c = make(17, 6, 8, 8);
        cases.push_back({"17 wide: three blocks per row", c});
    }
    {
        // Several groups of rows for the error rows to pass between.
        plane_config c = make(301, 19, 16, 8);
        c.noise = 2000;
        cases.push_back({"301 x 19", c});
        // Two whole groups and a last group of 5 rows, for each output form.
        c = make(333, 37, 8, 8);
        cases.push_back({"333 x 37, 8 to 8", c});
        c = make(333, 37, 16, 10);
        c.noise = 2000;
        cases.push_back({"333 x 37, 16 to 10", c});
    }
    {
        // A chroma plane one sample wide (subsampling 4 of a 16-sample plane).
        plane_config c = make(1, 8, 8, 8);
        c.chroma = true;
        c.width_subsampling = 4;
        c.height_subsampling = 1;
        cases.push_back({"chroma one sample wide", c});
        c.input_depth = 10;
        c.output_depth = 10;
        c.noise = 30 << 2;
        cases.push_back({"chroma one sample wide, 10 bit", c});
    }
    {
        plane_config c = make(33, 9, 16, 16);
        c.threshold = 0;
        cases.push_back({"threshold 0", c});
        c.threshold = 0xFFFF;
        cases.push_back({"threshold 65535", c});
    }
    {
        plane_config c = make(40, 7, 8, 8);
        c.keep_tv_range = true;
        c.grain_range = 8000;
        cases.push_back({"tv range with strong grain", c});
        c.chroma = true;
        cases.push_back({"chroma tv range with strong grain", c});
    }
    {
        plane_config c = make(29, 7, 12, 10);
        c.src_bottom_up = true;
        c.dst_bottom_up = true;
        c.src_padding = 3;
        c.dst_padding = 5;
        c.src_misalign = 7;
        c.dst_misalign = 3;
        cases.push_back({"bottom-up, odd pitches, unaligned", c});
    }
    {
        // Flat 16-bit planes near the top of the range: the error cells and
        // the saturation at 65535.
        plane_config c = make(45, 9, 16, 8);
        c.noise = 300;
        c.grain_range = 4000;
        c.seed = 3;
        cases.push_back({"bright 16 bit to 8 bit", c});
    }
    for (const named_case& nc : cases) {
        SCOPED_TRACE(nc.name);
        expect_cells_match(nc.config);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Error diffusion at widths around the NEON kernels' chunks of 32 blocks
// (the values of 8 rows are computed 256 columns at a time): a row ending
// just before, on and just after a chunk's end, with the last steps of the
// wavefront alone in a chunk, and planes taller than the 8 rows in flight.
TEST(VectorKernel, DiffusionAroundValueChunksMatchesReference) {
    std::mt19937 gen(41);
    for (int32_t width : {233, 240, 241, 248, 249, 256, 263, 264, 265, 504, 513}) {
        plane_config c = random_config(gen, width, static_cast<int32_t>(7 + gen() % 12));
        SCOPED_TRACE("width " + std::to_string(width));
        expect_cells_match_on(test_plane(c), cells_of_dither(3));
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A 16-bit plane 20000 samples wide with pitch 40000: every offset is the
// full 32-bit product of distance and pitch.
TEST(VectorKernel, WidePitchMatchesReference) {
    plane_config c = make(20000, 5, 16, 16);
    c.range = 2;
    expect_cells_match_on(test_plane(c), cells_of_dither(1), 1);
}

// Error diffusion runs several rows at once, each a few columns behind the
// row above: every diffusion cell against the reference kernel at every
// input depth and output depths 8 to 15, on widths around the vector and
// the skew of the rows and the pairs of blocks of level 4, and heights
// around the rows in flight (the last rows of a plane in a group of their
// own, a plane shorter than one group).
TEST(VectorKernel, ErrorDiffusionMatchesReferenceAtEveryShape) {
    const std::vector<table_cell> cells = cells_of_dither(3);
    const int32_t widths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 44, 45, 46, 47, 48, 53, 61, 64, 101, 257};
    const int32_t heights[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 47};
    std::mt19937 gen(41);
    const auto check = [&](plane_config c) { expect_cells_match_on(test_plane(c), cells); };
    for (int32_t in = 8; in <= 16; ++in) {
        for (int32_t out = 8; out <= 15; ++out) {
            plane_config c = random_config(gen, widths[gen() % std::size(widths)], heights[gen() % std::size(heights)]);
            c.input_depth = in;
            c.output_depth = out;
            c.noise = gen() % 2 == 0 ? 0 : static_cast<int32_t>(60) << (in - 8);
            check(c);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    for (int32_t width : widths) {
        for (int32_t height : heights) {
            plane_config c = random_config(gen, width, height);
            c.input_depth = gen() % 2 == 0 ? 8 : 16;
            c.output_depth = c.input_depth == 8 ? 8 : 10;
            check(c);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// A word with bits above its depth counts as the largest value of that
// depth in every kernel: the 10-bit word 0x05F4 is stored as 1023 at every
// opt, and planes of random full 16-bit words give every vector cell the
// reference kernel's output at every input depth.
TEST(VectorKernel, WordWithBitsAboveDepthCountsAsTheLargestValue) {
    {
        plane_config c = make(8, 1, 10, 10);
        c.threshold = 0;
        c.grain_range = 0;
        test_plane plane(c);
        for (int32_t x = 0; x < 8; ++x) {
            plane.set_sample(0, x, 0x05F4);
        }
        for (int opt = 0; opt <= available_level(); ++opt) {
            for (int dither = 1; dither <= 4; ++dither) {
                const plane_storage got = plane.run(table(dither, opt, 1), nullptr);
                for (int32_t x = 0; x < 8; ++x) {
                    uint16_t w;
                    std::memcpy(&w, got.row(0) + 2 * x, 2);
                    EXPECT_EQ(w, 1023) << "opt " << opt << " dither " << dither << " column " << x;
                }
            }
        }
    }
    std::mt19937 gen(29);
    for (int32_t in = 9; in <= 16; ++in) {
        plane_config c = random_config(gen, static_cast<int32_t>(20 + gen() % 40), static_cast<int32_t>(5 + gen() % 20));
        c.input_depth = in;
        test_plane plane(c);
        for (int32_t r = 0; r < c.height; ++r) {
            for (int32_t x = 0; x < c.width; ++x) {
                plane.set_sample(r, x, gen() & 0xFFFF);
            }
        }
        expect_cells_match_on(plane, vector_cells());
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The harness's cells are the sets' kernels, each reached once, and every
// kernel of every set at a level this processor runs is among them, none
// of them a reference kernel.
TEST(VectorKernel, CellsCoverEveryVectorSet) {
    std::vector<kalvo::deband_kernel_fn> reached;
    for (const table_cell& cell : vector_cells()) {
        reached.push_back(kernel_of(cell));
    }
    std::vector<kalvo::deband_kernel_fn> expected;
    const kalvo::kernel_set& reference = *kalvo::level_kernel_sets[0];
    for (int opt = 1; opt <= available_level(); ++opt) {
        for (const auto& form : kalvo::level_kernel_sets[opt]->kernels) {
            for (const auto& mode : form) {
                for (kalvo::deband_kernel_fn k : mode) {
                    if (std::find(expected.begin(), expected.end(), k) == expected.end()) {
                        expected.push_back(k);
                    }
                }
            }
        }
    }
    EXPECT_EQ(reached.size(), expected.size());
    for (kalvo::deband_kernel_fn k : expected) {
        EXPECT_NE(std::find(reached.begin(), reached.end(), k), reached.end());
        for (const auto& form : reference.kernels) {
            for (const auto& mode : form) {
                for (kalvo::deband_kernel_fn r : mode) {
                    EXPECT_NE(k, r) << "a vector level runs a reference kernel";
                }
            }
        }
    }
#if defined(__aarch64__)
    // NEON is part of every ARMv8-A processor.
    EXPECT_GE(available_level(), 1);
#endif
}

// The AVX2 family (level 4, which opt -1 picks where the processor and the
// system support it): its cells are among those every test above runs, and
// on planes up to 1080p wide (pairs of blocks and the 128-bit blocks after
// them, several groups of diffusion rows) each matches the reference kernel. A
// processor without AVX2 runs none of it, and the test says so.
TEST(VectorKernel, Avx2FamilyMatchesReferenceOrSaysItSkipped) {
#if defined(__x86_64__) || defined(_M_X64)
    if (!kalvo::platform::query_cpu_features().avx2) {
        GTEST_SKIP() << "this processor (or its system) lacks AVX2: the AVX2 kernels were not run";
    }
    ASSERT_EQ(available_level(), 4);
    ASSERT_STREQ(kalvo::platform::family_name(kalvo::level_kernel_sets[4]->family), "AVX2");
    int avx2_cells = 0;
    std::mt19937 gen(53);
    // Planes taller than the references reach, top-down and bottom-up, at
    // widths whose rows end after a whole pair, after a single block and
    // inside a block.
    const struct {
        int32_t width, height;
        bool bottom_up;
    } shapes[] = {{1920, 35, false}, {1917, 35, true}, {1928, 80, false}, {1935, 80, true}, {16, 70, false},
                  {33, 70, true}};
    for (const auto& shape : shapes) {
        plane_config c = random_config(gen, shape.width, shape.height);
        c.src_bottom_up = shape.bottom_up;
        const test_plane plane(c);
        for (const table_cell& cell : vector_cells()) {
            if (cell.opt != 4) {
                continue;
            }
            ++avx2_cells;
            expect_cells_match_on(plane, {cell}, 1);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_EQ(avx2_cells, 6 * 12);
#else
    GTEST_SKIP() << "not an x86-64 build: there are no AVX2 kernels";
#endif
}

// Source planes that end at a page which faults on any access: the row
// that ends the plane in memory (the last, or the first when bottom-up)
// with references up to its last sample, in every vector cell.
TEST(VectorKernel, SourceEndingAtAFaultingPageMatchesReference) {
    std::mt19937 gen(61);
    const struct {
        int32_t width, height, input_depth;
        bool bottom_up;
    } shapes[] = {{1920, 80, 8, false}, {1920, 80, 8, true},  {1935, 70, 16, false}, {1936, 70, 10, true},
                  {16, 40, 8, false},   {48, 40, 16, true},   {33, 35, 8, false}};
    for (const auto& shape : shapes) {
        plane_config c = random_config(gen, shape.width, shape.height);
        c.input_depth = shape.input_depth;
        c.noise = static_cast<int32_t>(50) << (c.input_depth - 8);
        c.src_bottom_up = shape.bottom_up;
        c.src_padding = 0;
        c.range = 31;
        c.src_guarded = true;
        expect_cells_match(c);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The error rows the core obtains serve every kernel set of the build,
// whichever needs most for the width (the harness hands every call exactly
// those bytes, so a set that used more would fault or be caught by
// AddressSanitizer).
TEST(VectorKernel, DiffusionStorageCoversEveryFamily) {
    for (int32_t width : {1, 7, 8, 9, 255, 1920, 2035, 4096, 8191}) {
        const size_t bytes = kalvo::error_diffusion_storage_bytes(width);
        const size_t w = static_cast<size_t>(width);
        for (const kalvo::kernel_set* set : kalvo::level_kernel_sets) {
            EXPECT_GE(bytes, set->diffusion_storage_bytes(width)) << kalvo::platform::family_name(set->family) << " " << width;
        }
        // The reference kernel's two rows of width + 2 cells.
        EXPECT_EQ(kalvo::level_kernel_sets[0]->diffusion_storage_bytes(width), 2 * (w + 2) * 2) << width;
    }
    EXPECT_EQ(kalvo::error_diffusion_storage_bytes(0), kalvo::error_diffusion_storage_bytes(-5));
}

// --- the offset cache ------------------------------------------------------------

plane_config cache_config(int32_t in) {
    plane_config c = make(37, 11, in, in == 8 ? 8 : 10);
    c.chroma = true;
    c.width_subsampling = 1;
    c.height_subsampling = 1;
    c.src_padding = 3;
    c.range = 8;
    c.threshold = 2000;
    return c;
}

// The published record: the call's pitch, the release function, and the
// offsets of every block in walking order.
TEST(VectorKernelCache, RecordHoldsTheOffsetsOfEveryBlock) {
    for (int sample_mode = 1; sample_mode <= 2; ++sample_mode) {
        for (int32_t in : {8, 16}) {
            const plane_config c = cache_config(in);
            const test_plane plane(c);
            for (int opt = 1; opt <= available_level(); ++opt) {
                kalvo::process_plane_context context;
                plane.run(kalvo::kernel_at(opt, 1, sample_mode, true), &context);
                const auto* record = static_cast<const kalvo::offset_cache*>(context.data.load());
                ASSERT_NE(record, nullptr);
                EXPECT_EQ(context.release.load(), &kalvo::offset_cache_free);
                EXPECT_EQ(record->pitch, plane.src.pitch);
                const int32_t blocks = (c.width + 7) / 8;
                const int32_t b = in == 8 ? 1 : 2;
                for (int32_t r = 0; r < c.height; ++r) {
                    for (int32_t x = 0; x < c.width; ++x) {
                        const ref_info e = plane.info.data[static_cast<size_t>(r) * plane.stride + x];
                        const int32_t block = r * blocks + x / 8;
                        const int32_t k = x % 8;
                        if (sample_mode == 1) {
                            EXPECT_EQ(record->offsets[block * 8 + k], (e.ref1 >> 1) * plane.src.pitch);
                        } else {
                            const int32_t p = (e.ref2 >> 1) * plane.src.pitch + (e.ref1 >> 1) * b;
                            const int32_t q = (e.ref2 >> 1) * b - (e.ref1 >> 1) * plane.src.pitch;
                            const int32_t group = block * 16 + (k / 4) * 8 + k % 4;
                            EXPECT_EQ(record->offsets[group], p) << r << "," << x;
                            EXPECT_EQ(record->offsets[group + 4], q) << r << "," << x;
                        }
                    }
                }
                context.release_data();
            }
        }
    }
}

// After the first call the reference table may change (here: every distance
// 0, which would make each sample its own reference): the second call reads
// none of it and stores the same output.
TEST(VectorKernelCache, SecondCallReadsNoReferenceEntry) {
    for (const table_cell& cell : vector_cells()) {
        const plane_config c = cache_config(cell.variant % 2 == 0 ? 16 : 8);
        test_plane plane(c);
        kalvo::process_plane_context context;
        const kalvo::deband_kernel_fn kernel = kernel_of(cell);
        const plane_storage first = plane.run(kernel, &context);
        ASSERT_NE(context.data.load(), nullptr);
        for (size_t i = 0; i < static_cast<size_t>(plane.stride) * c.height; ++i) {
            plane.info.data[i].ref1 = 0;
            plane.info.data[i].ref2 = 0;
        }
        const plane_storage changed = plane.run(reference_for(cell), nullptr);
        ASSERT_NE(first_difference(c, first, changed), "") << "the altered table must change the output";
        const plane_storage second = plane.run(kernel, &context);
        EXPECT_EQ(first_difference(c, first, second), "") << cell_name(cell);
        context.release_data();
    }
}

// A call with another source pitch works from its scratch: the reference
// kernel's output, and the published record keeps its pitch and offsets.
TEST(VectorKernelCache, AnotherPitchLeavesThePublishedRecordUnchanged) {
    for (const table_cell& cell : vector_cells()) {
        plane_config c = cache_config(cell.variant <= 2 ? 8 : 16);
        const test_plane plane(c);
        c.src_padding = 10;
        c.src_bottom_up = true;
        c.src_misalign = 5;
        const test_plane repitched(c);
        // Same samples and tables, other layout.
        for (int32_t r = 0; r < c.height; ++r) {
            std::memcpy(repitched.src.row(r), plane.src.row(r), static_cast<size_t>(plane.src.row_bytes));
        }
        std::memcpy(repitched.info.data, plane.info.data, sizeof(ref_info) * plane.stride * c.height);
        std::memcpy(repitched.grain.data, plane.grain.data, sizeof(int16_t) * plane.stride * c.height);

        kalvo::process_plane_context context;
        const kalvo::deband_kernel_fn kernel = kernel_of(cell);
        plane.run(kernel, &context);
        const auto* record = static_cast<const kalvo::offset_cache*>(context.data.load());
        ASSERT_NE(record, nullptr);
        const int sample_mode = cell.variant <= 2 ? 1 : 2;
        const size_t count = static_cast<size_t>((c.width + 7) / 8) * c.height * kalvo::offsets_per_block(sample_mode);
        const std::vector<int32_t> saved(record->offsets, record->offsets + count);

        const plane_storage expected = repitched.run(reference_for(cell), nullptr);
        const plane_storage got = repitched.run(kernel, &context);
        EXPECT_EQ(first_difference(c, expected, got), "") << cell_name(cell);
        EXPECT_EQ(context.data.load(), record);
        EXPECT_EQ(record->pitch, plane.src.pitch);
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), record->offsets)) << cell_name(cell);
        context.release_data();
    }
}

// No memory for the record, or for its offsets: the call works from its
// scratch, leaves the slot empty and frees what it took.
TEST(VectorKernelCache, RefusedMemoryFallsBackToTheScratch) {
    const plane_config c = cache_config(8);
    const test_plane plane(c);
    for (int countdown = 0; countdown <= 1; ++countdown) {
        for (int opt = 1; opt <= available_level(); ++opt) {
            const plane_storage expected = plane.run(table(2, 0, 3), nullptr);
            kalvo::process_plane_context context;
            kalvo::platform::set_allocation_failure_countdown(countdown);
            const plane_storage got = plane.run(table(2, opt, 3), &context);
            kalvo::platform::set_allocation_failure_countdown(-1);
            EXPECT_EQ(first_difference(c, expected, got), "") << "countdown " << countdown << " opt " << opt;
            EXPECT_EQ(context.data.load(), nullptr);
        }
    }
}

// Error diffusion works in the rows it is handed: a call allocates nothing
// for them at any width (a pending allocation failure stays pending), and
// the output is the reference kernel's.
TEST(VectorKernelCache, DiffusionAllocatesNoRows) {
    for (int32_t width : {61, 300, 4071, 5000}) {
        plane_config c = make(width, 11, 16, 8);
        c.range = 4;
        c.noise = 3000;
        const test_plane plane(c);
        for (int opt = 1; opt <= available_level(); ++opt) {
            for (int variant = 1; variant <= 4; ++variant) {
                const plane_storage expected = plane.run(table(3, 0, variant), nullptr);
                kalvo::platform::set_allocation_failure_countdown(0);
                const plane_storage got = plane.run(table(3, opt, variant), nullptr);
                // run() takes the destination and the rows from the plain heap.
                void* probe = kalvo::platform::aligned_malloc(16, 16);
                kalvo::platform::set_allocation_failure_countdown(-1);
                EXPECT_EQ(probe, nullptr) << "width " << width << " opt " << opt << " variant " << variant;
                kalvo::platform::aligned_free(probe);
                EXPECT_EQ(first_difference(c, expected, got), "")
                    << "width " << width << " opt " << opt << " variant " << variant;
            }
        }
    }
}

// Calls on one slot from many threads at once, the first call on it among
// them: whichever call comes first builds the record, every other one reads
// it, and every output equals the reference kernel's.
TEST(VectorKernelThreads, RacingFirstCallsBuildOneRecord) {
    const plane_config c = cache_config(8);
    const test_plane plane(c);
    constexpr int callers = 8;
    for (int opt = 1; opt <= available_level(); ++opt) {
        const kalvo::deband_kernel_fn kernel = table(3, opt, 3);
        const plane_storage expected = plane.run(table(3, 0, 3), nullptr);
        for (int round = 0; round < 10; ++round) {
            kalvo::process_plane_context context;
            std::vector<plane_storage> out;
            for (int t = 0; t < callers; ++t) out.push_back(plane.make_destination());
            const uint64_t builds_before = kalvo::offset_cache_builds();
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < callers; ++t) {
                threads.emplace_back([&, t] {
                    while (!go.load()) std::this_thread::yield();
                    const auto rows = plane.diffusion_rows();
                    const kalvo::process_plane_params p = plane.params(out[t], rows.get());
                    kernel(&p, &context);
                });
            }
            go = true;
            for (std::thread& t : threads) t.join();
            EXPECT_EQ(kalvo::offset_cache_builds() - builds_before, 1u) << "opt " << opt;
            for (int t = 0; t < callers; ++t) {
                EXPECT_EQ(first_difference(c, expected, out[t]), "") << "caller " << t;
            }
            const auto* record = static_cast<const kalvo::offset_cache*>(context.data.load());
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->pitch, plane.src.pitch);
            EXPECT_EQ(context.release.load(), &kalvo::offset_cache_free);
            EXPECT_FALSE(context.building);
            context.release_data();
        }
    }
}

// A build held up by the test until every other call waits for it: the
// events of the slot as its calls tell them.
struct held_build {
    std::mutex m;
    std::condition_variable c;
    int claims = 0;
    int waiting = 0;
    bool go = false;

    static held_build* current;
    static void tell(kalvo::offset_cache_event e) {
        held_build& h = *current;
        std::unique_lock<std::mutex> held(h.m);
        if (e == kalvo::offset_cache_event::waiting) {
            ++h.waiting;
            h.c.notify_all();
            return;
        }
        // Only the first build is held; a later claim goes on at once.
        if (++h.claims == 1) {
            h.c.notify_all();
            h.c.wait(held, [&h] { return h.go; });
        }
    }
    template <typename Done>
    void wait_until(Done done) {
        std::unique_lock<std::mutex> held(m);
        c.wait(held, done);
    }
    void release() {
        std::lock_guard<std::mutex> held(m);
        go = true;
        c.notify_all();
    }
};
held_build* held_build::current = nullptr;

// The first call claims the build and is held before it builds; then the
// other calls come and wait, one of them for a plane of another pitch. With
// memory, the first call builds the one record and the others read it (the
// other pitch works from its scratch). When the first call gets no memory,
// it works from its scratch and one waiting call builds the record instead:
// no call waits for a build that never comes.
TEST(VectorKernelThreads, CallsDuringABuildWaitForIt) {
    plane_config c = cache_config(8);
    const test_plane plane(c);
    c.src_padding = 6;
    const test_plane repitched(c);
    for (int32_t r = 0; r < c.height; ++r) {
        std::memcpy(repitched.src.row(r), plane.src.row(r), static_cast<size_t>(plane.src.row_bytes));
    }
    std::memcpy(repitched.info.data, plane.info.data, sizeof(ref_info) * plane.stride * c.height);
    std::memcpy(repitched.grain.data, plane.grain.data, sizeof(int16_t) * plane.stride * c.height);
    constexpr int waiters = 5;
    for (int opt = 1; opt <= available_level(); ++opt) {
        const kalvo::deband_kernel_fn kernel = table(1, opt, 1);
        const plane_storage expected = plane.run(table(1, 0, 1), nullptr);
        for (bool refused : {false, true}) {
            SCOPED_TRACE(refused ? "the first build gets no memory" : "with memory");
            held_build h;
            held_build::current = &h;
            kalvo::set_offset_cache_hook(&held_build::tell);
            kalvo::process_plane_context context;
            std::vector<plane_storage> out;
            for (int t = 0; t <= waiters; ++t) out.push_back(plane.make_destination());
            const uint64_t builds_before = kalvo::offset_cache_builds();
            std::vector<std::thread> threads;
            auto call = [&](int t) {
                const test_plane& source = t == waiters ? repitched : plane;
                const kalvo::process_plane_params p = source.params(out[t], nullptr);
                kernel(&p, &context);
            };
            threads.emplace_back(call, 0);
            h.wait_until([&h] { return h.claims == 1; });
            for (int t = 1; t <= waiters; ++t) threads.emplace_back(call, t);
            h.wait_until([&h] { return h.waiting == waiters; });
            if (refused) kalvo::platform::set_allocation_failure_countdown(0);
            h.release();
            for (std::thread& t : threads) t.join();
            kalvo::platform::set_allocation_failure_countdown(-1);
            kalvo::set_offset_cache_hook(nullptr);

            EXPECT_EQ(kalvo::offset_cache_builds() - builds_before, 1u) << "opt " << opt;
            EXPECT_EQ(h.claims, refused ? 2 : 1) << "opt " << opt;
            for (int t = 0; t <= waiters; ++t) {
                EXPECT_EQ(first_difference(c, expected, out[t]), "") << "caller " << t << " opt " << opt;
            }
            const auto* record = static_cast<const kalvo::offset_cache*>(context.data.load());
            ASSERT_NE(record, nullptr);
            EXPECT_FALSE(context.building);
            // The build was claimed by a call of the first pitch: the one
            // of the other pitch waited and then worked from its scratch,
            // unless it was itself the one to build after the refusal.
            if (!refused) {
                EXPECT_EQ(record->pitch, plane.src.pitch);
            }
            context.release_data();
            EXPECT_EQ(context.data.load(), nullptr);
        }
    }
}

}  // namespace
