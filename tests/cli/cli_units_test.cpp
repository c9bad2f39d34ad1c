// The command-line program's own parts: colour tags, stream headers, frame
// counting, the command line and the frame pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/param_table.h"
#include "tests/support.h"
#include "tools/deband_job.h"
#include "tools/frame_io.h"
#include "tools/frame_layout.h"
#include "tools/frame_pipeline.h"
#include "tools/help_text.h"
#include "tools/options.h"
#include "tools/slot_growth.h"
#include "tools/slot_pool.h"
#include "tools/y4m.h"

using namespace kalvo_cli;

namespace {

// One tag with the format it must parse to. The shifts are powers of two by which chroma is
// smaller than luma: 411 has width_shift 2 and height_shift 0, so its chroma planes are a quarter
// as wide and equally high. Mono has no chroma, so its shifts stay 0 and the mono field tells it
// from 444.
struct tag_case {
    const char* tag;
    int width_shift;
    int height_shift;
    bool mono;
    int depth;
};

TEST(ColourTag, ReadsEverySupportedTag) {
    const tag_case cases[] = {
        {"420jpeg", 1, 1, false, 8}, {"420paldv", 1, 1, false, 8}, {"420mpeg2", 1, 1, false, 8},
        {"420", 1, 1, false, 8},     {"422", 1, 0, false, 8},      {"444", 0, 0, false, 8},
        {"411", 2, 0, false, 8},     {"mono", 0, 0, true, 8},      {"420p9", 1, 1, false, 9},
        {"420p10", 1, 1, false, 10}, {"422p12", 1, 0, false, 12},  {"444p16", 0, 0, false, 16},
        {"411p14", 2, 0, false, 14}, {"mono16", 0, 0, true, 16},   {"mono10", 0, 0, true, 10},
    };
    for (const tag_case& c : cases) {
        colour_format f;
        // The check on the parse is an ASSERT because the lines after it read f, which means
        // nothing after a refusal. It leaves the whole test, so the cases after a refused tag are
        // not tried.
        ASSERT_TRUE(parse_colour_tag(c.tag, f)) << c.tag;
        EXPECT_EQ(f.chroma_width_shift, c.width_shift) << c.tag;
        EXPECT_EQ(f.chroma_height_shift, c.height_shift) << c.tag;
        EXPECT_EQ(f.mono, c.mono) << c.tag;
        EXPECT_EQ(f.depth, c.depth) << c.tag;
        // The tag is kept as written. 420jpeg, 420paldv, 420mpeg2 and 420 give the same shifts and
        // depth, so the text is what still tells them apart when a header is written back.
        EXPECT_EQ(f.tag, c.tag);
    }
}

TEST(ColourTag, RefusesOtherTags) {
    // Near misses of the supported tags. Eight bits is written without a suffix, so 420p8 and
    // mono8 are refused; 17 lies above the deepest format; 420p010 has a leading zero, 422p10x
    // something after the depth, and 420JPEG the wrong case.
    for (const char* tag : {"", "444alpha", "420p8", "420p17", "420p", "420p010", "mono8",
                            "mono17", "mono0", "yuv420p", "420JPEG", "440", "422p10x", "4"}) {
        colour_format f;
        EXPECT_FALSE(parse_colour_tag(tag, f)) << tag;
    }
}

TEST(ColourTag, FollowsTheOutputDepth) {
    struct depth_case {
        const char* in;
        int depth;
        const char* out;
    };
    // At an unchanged depth the tag comes back as it was, so 420paldv at 8 stays 420paldv. A new
    // depth above 8 gives the plain form with its suffix, which drops the variant: 420mpeg2 at 10
    // becomes 420p10. Going down to 8 removes the suffix, except that 4:2:0 becomes 420jpeg and
    // not the bare 420.
    const depth_case cases[] = {
        {"420paldv", 8, "420paldv"}, {"420", 8, "420"},          {"420mpeg2", 10, "420p10"},
        {"420p10", 8, "420jpeg"},    {"420p10", 16, "420p16"},   {"422", 12, "422p12"},
        {"422p12", 8, "422"},        {"444p16", 16, "444p16"},   {"411", 9, "411p9"},
        {"mono", 16, "mono16"},      {"mono12", 8, "mono"},      {"mono12", 10, "mono10"},
    };
    for (const depth_case& c : cases) {
        colour_format f;
        ASSERT_TRUE(parse_colour_tag(c.in, f));
        EXPECT_EQ(colour_tag_for_depth(f, c.depth), c.out) << c.in << " at " << c.depth;
    }
}

// The header is parsed into typed values and also into a list of its fields as written, letter
// included. The output line is made from that list, which is how fields the parser gives no
// meaning to, here XYZ=1 and Qq, reach the output in their places.
TEST(StreamHeader, ReadsFieldsAndKeepsThemInOrder) {
    stream_header h;
    std::string error;
    ASSERT_TRUE(parse_stream_header("YUV4MPEG2 W1920 H1080 F30000:1001 It A1:1 C422p10 XYZ=1 Qq",
                                    h, error))
        << error;
    EXPECT_EQ(h.width, 1920);
    EXPECT_EQ(h.height, 1080);
    EXPECT_TRUE(h.has_colour_tag);
    EXPECT_EQ(h.format.depth, 10);
    EXPECT_EQ(h.fields, (std::vector<std::string>{"W1920", "H1080", "F30000:1001", "It", "A1:1",
                                                  "C422p10", "XYZ=1", "Qq"}));
    // The C field alone changes, and it changes where it stands: C422p10 becomes C422 at 8 bits,
    // and at 10 bits the line equals the input. The written line ends in a line end, while the
    // parser is given its line without one.
    EXPECT_EQ(output_header_line(h, 8),
              "YUV4MPEG2 W1920 H1080 F30000:1001 It A1:1 C422 XYZ=1 Qq\n");
    EXPECT_EQ(output_header_line(h, 10),
              "YUV4MPEG2 W1920 H1080 F30000:1001 It A1:1 C422p10 XYZ=1 Qq\n");
}

TEST(StreamHeader, TheColourExtensionFollowsTheOutputDepth) {
    struct extension_case {
        const char* fields;  // after the signature
        int depth;
        const char* out;     // the output fields
    };
    // The extension repeats the C field's format in upper case, so both have to change together or
    // the header would contradict itself. C420p10 with XYSCSS=420P10 at 8 bits becomes C420jpeg
    // with XYSCSS=420JPEG. An extension written in lower case is answered in lower case, and the
    // fields around the two keep their places.
    const extension_case cases[] = {
        {"W64 H48 C420p10 XYSCSS=420P10", 8, "W64 H48 C420jpeg XYSCSS=420JPEG"},
        {"W64 H48 C420p10 XYSCSS=420P10", 12, "W64 H48 C420p12 XYSCSS=420P12"},
        {"W64 H48 C420p10 XYSCSS=420P10", 10, "W64 H48 C420p10 XYSCSS=420P10"},
        {"W64 H48 C420mpeg2 XYSCSS=420MPEG2 Ip", 10, "W64 H48 C420p10 XYSCSS=420P10 Ip"},
        {"W64 H48 C422p12 XYSCSS=422P12", 8, "W64 H48 C422 XYSCSS=422"},
        {"W64 H48 C444 XYSCSS=444", 16, "W64 H48 C444p16 XYSCSS=444P16"},
        {"W64 H48 C411p9 XYSCSS=411P9", 8, "W64 H48 C411 XYSCSS=411"},
        {"W64 H48 Cmono XYSCSS=MONO", 10, "W64 H48 Cmono10 XYSCSS=MONO10"},
        {"W64 H48 Cmono16 XYSCSS=MONO16", 8, "W64 H48 Cmono XYSCSS=MONO"},
        {"W64 H48 C420p10 XYSCSS=420p10", 8, "W64 H48 C420jpeg XYSCSS=420jpeg"},
        // Without a C field, and with an extension of an unknown format.
        {"W64 H48 XYSCSS=420JPEG", 10, "W64 H48 XYSCSS=420P10 C420p10"},
        {"W64 H48 C420p10 XYSCSS=420ALPHA XOTHER=1", 8, "W64 H48 C420jpeg XOTHER=1"},
        {"W64 H48 C420p10 XYSCSS=", 8, "W64 H48 C420jpeg"},
    };
    for (const extension_case& c : cases) {
        stream_header h;
        std::string error;
        // The table leaves out the signature to stay readable, so it is put in front of both the
        // input and the expected line. The expected line also gets the line end that
        // output_header_line adds.
        ASSERT_TRUE(parse_stream_header(std::string("YUV4MPEG2 ") + c.fields, h, error)) << error;
        EXPECT_EQ(output_header_line(h, c.depth), std::string("YUV4MPEG2 ") + c.out + "\n")
            << c.fields << " at " << c.depth;
    }
}

// A header without a C field means 8-bit 4:2:0. At 8 bits the output needs no C field either and
// the line stays as it was; at 12 bits C420p12 has to be added at the end, or the next program
// would read the samples as 8-bit ones.
TEST(StreamHeader, WithoutColourTagIs420jpeg) {
    stream_header h;
    std::string error;
    ASSERT_TRUE(parse_stream_header("YUV4MPEG2 W64 H48", h, error)) << error;
    EXPECT_FALSE(h.has_colour_tag);
    EXPECT_EQ(h.format.chroma_width_shift, 1);
    EXPECT_EQ(h.format.chroma_height_shift, 1);
    EXPECT_EQ(h.format.depth, 8);
    EXPECT_EQ(output_header_line(h, 8), "YUV4MPEG2 W64 H48\n");
    EXPECT_EQ(output_header_line(h, 12), "YUV4MPEG2 W64 H48 C420p12\n");
}

TEST(StreamHeader, NamesTheBadField) {
    struct bad_case {
        const char* line;
        const char* message;
    };
    // The messages are parts to be found in the error, not whole errors. Sizes have two kinds of
    // refusal: 32769 is a number but one above the limit of 32768, while 99999999999999999999 does
    // not fit 64 bits and is reported as malformed. F and A need two numbers around a colon, so
    // F25, F:1 and A1 are malformed.
    const bad_case cases[] = {
        {"YUV4MPEG W64 H48", "does not begin with \"YUV4MPEG2 \""},
        {"YUV4MPEG2W64 H48", "does not begin with \"YUV4MPEG2 \""},
        {"YUV4MPEG2 H48", "no W field"},
        {"YUV4MPEG2 W64", "no H field"},
        {"YUV4MPEG2 W H48", "malformed W field \"W\""},
        {"YUV4MPEG2 W64 H4x8", "malformed H field \"H4x8\""},
        {"YUV4MPEG2 W64 H48 F25", "malformed F field \"F25\""},
        {"YUV4MPEG2 W64 H48 F:1", "malformed F field \"F:1\""},
        {"YUV4MPEG2 W64 H48 A1", "malformed A field \"A1\""},
        {"YUV4MPEG2 W64 H48 Ipp", "malformed I field \"Ipp\""},
        {"YUV4MPEG2 W64 H48 C444alpha", "unsupported colour tag C444alpha"},
        {"YUV4MPEG2 W32769 H48", "width 32769 in the stream header is larger than 32768"},
        {"YUV4MPEG2 W64 H99999999999999999999", "malformed H field"},
        // The fields of the frame layout, given twice (found by the y4m fuzz
        // target): the output header would say 4:2:0 twice.
        {"YUV4MPEG2 W5 H3 Cmono W7 H2 C420mpeg2", "two W fields (\"W5\" and \"W7\")"},
        {"YUV4MPEG2 W64 H48 H48", "two H fields (\"H48\" and \"H48\")"},
        {"YUV4MPEG2 W64 H48 Cmono F25:1 C420mpeg2", "two C fields (\"Cmono\" and \"C420mpeg2\")"},
    };
    for (const bad_case& c : cases) {
        stream_header h;
        std::string error;
        EXPECT_FALSE(parse_stream_header(c.line, h, error)) << c.line;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.line << ": " << error;
    }
    // A zero byte is no interlacing letter.
    stream_header h;
    std::string error;
    // The length 20 counts the zero byte: 19 characters up to and including the I, then the zero.
    // Without a length the string would end at the I, and the test would be about a field with no
    // letter at all.
    EXPECT_FALSE(parse_stream_header(std::string("YUV4MPEG2 W64 H48 I\0", 20), h, error));
    EXPECT_NE(error.find("malformed I field"), std::string::npos) << error;
}

// Chroma sizes round up, so that the last odd column and row still have chroma. With 37x29 in
// 4:2:0 the chroma planes are 19x15, and an 8-bit frame holds 1073 + 2 * 285 = 1643 bytes. Above 8
// bits a sample takes two bytes, which makes 3286 at 10 bits.
TEST(StreamHeader, OddSizesRoundChromaUp) {
    stream_header h;
    std::string error;
    ASSERT_TRUE(parse_stream_header("YUV4MPEG2 W37 H29 C420jpeg", h, error));
    const std::vector<plane_size> planes = stored_planes(h);
    ASSERT_EQ(planes.size(), 3u);
    EXPECT_EQ(planes[1].width, 19);
    EXPECT_EQ(planes[1].height, 15);
    EXPECT_EQ(frame_payload_bytes(h, 8), 37 * 29 + 2 * 19 * 15);
    EXPECT_EQ(frame_payload_bytes(h, 10), 2 * (37 * 29 + 2 * 19 * 15));

    // The same header object is parsed into again, so a new parse must replace what the last one
    // left. 4:1:1 divides the width by four and rounds up, 37 to 10, and leaves the height at 29;
    // mono then has to bring the three planes down to one.
    ASSERT_TRUE(parse_stream_header("YUV4MPEG2 W37 H29 C411", h, error));
    EXPECT_EQ(stored_planes(h)[1].width, 10);
    EXPECT_EQ(stored_planes(h)[1].height, 29);
    ASSERT_TRUE(parse_stream_header("YUV4MPEG2 W37 H29 Cmono", h, error));
    EXPECT_EQ(stored_planes(h).size(), 1u);
}

// A temporary file holding the given bytes, removed at the end.
class temp_stream {
public:
    // Besides going back to the first byte, the rewind is what C requires between writing and
    // reading on one stream. The object owns the file: tmpfile's file is deleted when the
    // destructor closes it, so a reader made from get() must not be used after the temp_stream is
    // gone.
    explicit temp_stream(const std::string& bytes) : file_(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
    }
    ~temp_stream() { std::fclose(file_); }
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
};

// The payload is 12 bytes. Three frames are complete, the second with parameters after FRAME, and
// the fourth has 5 of its 12 bytes and must not count. The header line is read first because
// counting starts at the current position and expects a frame header there.
TEST(FrameCount, CountsCompleteFramesWithParametersAndReturns) {
    const std::string payload(12, 'x');
    const std::string frames = "FRAME\n" + payload + "FRAME Ixyz\n" + payload + "FRAME\n" +
                               payload + "FRAME\n" + payload.substr(0, 5);
    temp_stream s("HEADER\n" + frames);
    std::string line;
    stream_reader reader(s.get());
    ASSERT_EQ(reader.read_line(line), stream_reader::status::ok);
    // Counting moves through the file that the reader also uses, so it has to put the position
    // back. Otherwise the frames would be counted and then be gone for the reading that follows.
    EXPECT_EQ(count_complete_frames(s.get(), 12), 3);
    // The reader is back just after the header.
    ASSERT_EQ(reader.read_line(line), stream_reader::status::ok);
    EXPECT_EQ(line, "FRAME");
}

TEST(FrameCount, StopsAtADamagedFrame) {
    const std::string payload(8, 'y');
    temp_stream s("FRAME\n" + payload + "FRAMEX\n" + payload + "FRAME\n" + payload);
    // Counting ends at the first line that is no frame header. FRAMEX stops it after one frame,
    // although a well-formed frame stands behind it, since nothing after a damaged header can be
    // placed with certainty.
    EXPECT_EQ(count_complete_frames(s.get(), 8), 1);
    temp_stream empty("");
    EXPECT_EQ(count_complete_frames(empty.get(), 8), 0);
}

TEST(StreamReader, TellsEndTruncationAndOverlongLines) {
    temp_stream s("FRAME\nab");
    stream_reader reader(s.get());
    std::string line;
    EXPECT_EQ(reader.read_line(line), stream_reader::status::ok);
    EXPECT_TRUE(is_frame_header(line));
    unsigned char block[4];
    std::size_t got = 0;
    // An end inside a block and an end before it are different answers. Two of the four bytes are
    // there, so the first read says truncated and reports 2 in got; the next read finds nothing at
    // all and says end.
    EXPECT_EQ(reader.read_block(block, 4, got), stream_reader::status::truncated);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(reader.read_block(block, 4, got), stream_reader::status::end);

    // This line is ten characters longer than the limit and never ends. The reader gives up with
    // exactly max_line_length characters in the line, so input without line ends cannot make the
    // string grow without bound.
    temp_stream long_line(std::string(max_line_length + 10, 'a'));
    stream_reader long_reader(long_line.get());
    EXPECT_EQ(long_reader.read_line(line), stream_reader::status::too_long);
    EXPECT_EQ(line.size(), max_line_length);

    // A frame header is FRAME alone or FRAME followed by a space and parameters. FRAMES shows that
    // comparing the first five characters is not enough.
    EXPECT_TRUE(is_frame_header("FRAME"));
    EXPECT_TRUE(is_frame_header("FRAME Ip"));
    EXPECT_FALSE(is_frame_header("FRAMES"));
    EXPECT_FALSE(is_frame_header("FRAM"));
}

bool parse(std::vector<std::string> args, cli_options& o, std::string& error) {
    return parse_command_line(args, o, error);
}

TEST(CommandLine, CollectsPresetsStringsAndSettingsInOrder) {
    cli_options o;
    std::string error;
    // Options and operands are mixed here, values come both as the next argument and after an
    // equals sign, and a lone dash is an operand. --params=y=3 is split at its first equals sign,
    // so the value is y=3. --seed=-4 shows a value that begins with a dash.
    ASSERT_TRUE(parse({"--range", "5", "in.y4m", "--preset", "high", "--params=y=3", "--no-blur-first",
                       "--dynamic-grain", "--seed=-4", "--threads", "3", "--num-frames", "9", "-",
                       "--progress", "--first-frame=4"},
                      o, error))
        << error;
    EXPECT_EQ(o.input, "in.y4m");
    EXPECT_EQ(o.output, "-");
    EXPECT_EQ(o.presets, std::vector<std::string>{"high"});
    EXPECT_EQ(o.param_strings, std::vector<std::string>{"y=3"});
    // Four of the options set filter parameters and are collected as settings in the order given:
    // range, blur-first, dynamic-grain and seed. The thread count, frame range and progress mode
    // have fields of their own and do not appear in the list.
    ASSERT_EQ(o.settings.size(), 4u);
    EXPECT_EQ(o.settings[0].option, "--range");
    EXPECT_EQ(o.settings[0].value, "5");
    // The negative form of a flag is stored under the positive name with the value false, so
    // whoever applies the settings needs to know one name per parameter.
    EXPECT_EQ(o.settings[1].option, "--blur-first");
    EXPECT_EQ(o.settings[1].value, "false");
    EXPECT_EQ(o.settings[2].value, "true");
    EXPECT_EQ(o.settings[3].value, "-4");
    EXPECT_EQ(o.threads, 3);
    EXPECT_EQ(o.num_frames, 9);
    EXPECT_EQ(o.first_frame, 4);
    EXPECT_EQ(o.progress, progress_mode::on);
}

TEST(CommandLine, DoubleDashEndsOptions) {
    cli_options o;
    std::string error;
    // After the double dash, words that begin with dashes are operands. The double dash itself is
    // dropped and does not become the input.
    ASSERT_TRUE(parse({"--", "--in", "-out"}, o, error)) << error;
    EXPECT_EQ(o.input, "--in");
    EXPECT_EQ(o.output, "-out");
}

TEST(CommandLine, HelpNeedsNoOperands) {
    cli_options o;
    std::string error;
    ASSERT_TRUE(parse({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    ASSERT_TRUE(parse({"-V"}, o, error));
    EXPECT_TRUE(o.version);
}

// Adds the two operands that the parser demands, parses, and builds the parameter record. A
// refusal by the parser fails the test here; whether the build has to succeed is the caller's
// choice through expect_ok.
_kalvo_params_t build(const std::vector<std::string>& args, bool expect_ok = true) {
    cli_options o;
    std::string error;
    std::vector<std::string> all = args;
    all.push_back("in");
    all.push_back("out");
    EXPECT_TRUE(parse(all, o, error)) << error;
    _kalvo_params_t p;
    EXPECT_EQ(build_parameters(o, p, error), expect_ok) << error;
    return p;
}

TEST(CommandLine, PresetThenStringThenOptions) {
    // Whatever their order on the command line.
    const _kalvo_params_t p =
        build({"--y", "7", "--params", "y=5/cb=6/range=9", "--preset", "low/nograin"});
    EXPECT_EQ(p.Y, 7);
    EXPECT_EQ(p.Cb, 6);
    EXPECT_EQ(p.Cr, 32);
    EXPECT_EQ(p.grainY, 0);
    EXPECT_EQ(p.range, 9);
}

TEST(CommandLine, EveryOptionReachesItsField) {
    // The first six values, 3, 1, 2, 4, 5 and 6, all differ, so an option that reached its
    // neighbour's field would show. The values of the boolean flags are written as words after the
    // equals sign, except --keep-tv-range, which stands alone and means true.
    const _kalvo_params_t p = build(
        {"--range", "3", "--y", "1", "--cb", "2", "--cr", "4", "--grain-y", "5", "--grain-c", "6",
         "--sample-mode", "1", "--seed", "77", "--blur-first=no", "--dynamic-grain=yes", "--opt",
         "0", "--dither-algo", "2", "--keep-tv-range", "--output-depth", "12", "--random-algo-ref",
         "2", "--random-algo-grain", "0", "--random-param-ref", "0.25", "--random-param-grain",
         "3.5"});
    EXPECT_EQ(p.range, 3);
    EXPECT_EQ(p.Y, 1);
    EXPECT_EQ(p.Cb, 2);
    EXPECT_EQ(p.Cr, 4);
    EXPECT_EQ(p.grainY, 5);
    EXPECT_EQ(p.grainC, 6);
    EXPECT_EQ(p.sample_mode, 1);
    EXPECT_EQ(p.seed, 77);
    EXPECT_FALSE(p.blur_first);
    EXPECT_TRUE(p.dynamic_grain);
    EXPECT_EQ(p.opt, 0);
    EXPECT_EQ(p.dither_algo, 2);
    EXPECT_TRUE(p.keep_tv_range);
    EXPECT_EQ(p.output_depth, 12);
    EXPECT_EQ(p.random_algo_ref, 2);
    EXPECT_EQ(p.random_algo_grain, 0);
    EXPECT_DOUBLE_EQ(p.random_param_ref, 0.25);
    EXPECT_DOUBLE_EQ(p.random_param_grain, 3.5);
}

// What a bad value is refused with, given as an option or in --params.
std::string refusal(const std::vector<std::string>& args) {
    cli_options o;
    std::string error;
    std::vector<std::string> all = args;
    all.push_back("in");
    all.push_back("out");
    // The parse must still succeed: values of parameters are checked when the record is built, so
    // the message under test comes from build_parameters and not from the parser.
    EXPECT_TRUE(parse(all, o, error)) << error;
    _kalvo_params_t p;
    EXPECT_FALSE(build_parameters(o, p, error));
    return error;
}

// The text with every run of spaces and line ends made one space, as a
// reader (and help2man) joins the lines of an entry.
std::string joined_lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Runs collapse because a space is added only after a character that is not one. Leading
        // blanks vanish, as the output is still empty, and a run at the end leaves one space. A
        // line end, two spaces, a, another line end, three spaces and b become \"a b\".
        const bool space = c == ' ' || c == '\n';
        if (!space) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    return out;
}

// Walks the parameter table, so a row added there is tested without a change here: it must have an
// option, a help entry with its meaning, bounds and default, and the stated bounds must be the
// ones enforced.
TEST(CommandLine, EveryParameterRowIsAnOptionWithItsBoundsAndDefault) {
    const std::string help = help_text();
    _kalvo_params_t defaults;
    kalvo_params_init_defaults(&defaults, INTERFACE_VERSION);
    for (const kalvo::param_info& row : kalvo::param_table) {
        SCOPED_TRACE(row.name);
        const std::string option = std::string("--") + row.option;
        // Its entry names the option and the parameter strings' name, then
        // what it does, the values it takes and its default.
        const bool flag = row.kind == kalvo::param_kind::boolean;
        const std::string usage = flag ? option + ", --no-" + row.option + ", " + row.name + "=BOOL"
                                       : option + " N, " + row.name + "=N";
        // The match begins at the line end before the entry, so at + 3 + usage.size() skips that
        // line end, the two spaces of indentation and the usage text. The character found there
        // must be a blank or a line end; otherwise the usage would be just the beginning of a
        // longer one.
        const std::size_t at = help.find("\n  " + usage);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(std::string(" \n").find(help[at + 3 + usage.size()]), std::string::npos);
        std::string value;
        if (flag) {
            value = kalvo::integer_value(defaults, row) ? "true" : "false";
        } else if (row.kind == kalvo::param_kind::real) {
            // std::to_string would write a real 1 as 1.000000, which is not what the help says.
            // The text is therefore fixed as 1, and the check after it fails if a real parameter
            // ever gets another default.
            value = "1";
            EXPECT_EQ(kalvo::real_value(defaults, row), 1.0);
        } else {
            value = std::to_string(kalvo::integer_value(defaults, row));
        }
        const std::string values =
            row.kind == kalvo::param_kind::real ? "a real number"
            : flag                              ? "true or false"
                                                : std::to_string(row.min) + " to " + std::to_string(row.max);
        // The entry runs up to the next line that begins an option. The search starts at at + 1 so
        // that it does not find this entry's own beginning. Joining the lines lets the checks
        // below find a phrase wherever the help happens to break it.
        const std::string entry = joined_lines(help.substr(at, help.find("\n  -", at + 1) - at));
        EXPECT_NE(entry.find(std::string(row.meaning) + "; " + values), std::string::npos) << entry;
        EXPECT_NE(entry.find(", default " + value), std::string::npos) << entry;
        if (row.kind == kalvo::param_kind::boolean) {
            // A boolean has no bounds to go beyond. Its two spellings are checked instead, the
            // option alone for 1 and the --no- form for 0, and the rest of the loop is passed
            // over.
            EXPECT_EQ(kalvo::integer_value(build({option}), row), 1);
            EXPECT_EQ(kalvo::integer_value(build({"--no-" + std::string(row.option)}), row), 0);
            continue;
        }
        if (row.kind == kalvo::param_kind::real) {
            EXPECT_EQ(kalvo::real_value(build({option, "0.5"}), row), 0.5);
            continue;
        }
        // Both bounds are taken by the option and by --params; one beyond
        // either is refused by both, naming the value as written.
        const std::string range = std::to_string(row.min) + " to " + std::to_string(row.max);
        // The bounds are widened to 64 bits because seed takes the whole 32-bit range: one below
        // -2147483648 and one above 2147483647 would overflow an int before they could be written
        // as text.
        for (const int64_t bound : {int64_t{row.min}, int64_t{row.max}}) {
            const std::string text = std::to_string(bound);
            EXPECT_EQ(kalvo::integer_value(build({option, text}), row), bound);
            const std::string pair = std::string(row.name) + "=" + text;
            EXPECT_EQ(kalvo::integer_value(build({"--params", pair}), row), bound);
            const std::string beyond = std::to_string(bound == row.min ? bound - 1 : bound + 1);
            // -1 is a value that a depth parameter takes beside its range, as the \"or -1\" in its
            // message says. Were it the number one below the minimum, it would be accepted, and no
            // refusal could be expected.
            if (row.kind == kalvo::param_kind::depth && beyond == "-1") continue;
            EXPECT_NE(refusal({option, beyond}).find("value " + beyond + " for " + option +
                                                     " is out of range (" + range),
                      std::string::npos);
            // The pair that was accepted above used row.name, this one uses row.vs_name, so both
            // spellings are tried. The valid seed=1 in front shows that a later pair is still
            // checked and that the message quotes the whole string, not just the pair refused.
            const std::string bad_pair = std::string(row.vs_name) + "=" + beyond;
            EXPECT_EQ(refusal({"--params", "seed=1/" + bad_pair}),
                      "--params \"seed=1/" + bad_pair + "\" refused: value " + beyond + " for " +
                          row.vs_name + " is out of range (" + range +
                          (row.kind == kalvo::param_kind::depth ? ", or -1)" : ")"));
        }
    }
}

TEST(CommandLine, ParamsAndPresetRefusalsSayWhatToWrite) {
    // The arguments and the complete message for them. The text is compared as a whole, so a
    // changed wording, a renamed parameter or preset, or another order in the lists of names has
    // to be changed here too.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        // An unknown name: the nearest one, or every name when none is near.
        {{"--params", "range=5/bogus=1"},
         "--params \"range=5/bogus=1\" refused: unknown name \"bogus\" (the names: range, Y, Cb, "
         "Cr, grainY, grainC, sample_mode, seed, blur_first, dynamic_grain, opt, dither_algo, "
         "keep_tv_range, output_depth, random_algo_ref, random_algo_grain, random_param_ref, "
         "random_param_grain)"},
        {{"--params", "grainz=1"}, "--params \"grainz=1\" refused: unknown name \"grainz\" (did you mean grainY?)"},
        {{"--params", "grain-y=1"}, "--params \"grain-y=1\" refused: unknown name \"grain-y\" (did you mean grainY?)"},
        {{"--params", "smaple_mode=1"},
         "--params \"smaple_mode=1\" refused: unknown name \"smaple_mode\" (did you mean sample_mode?)"},
        // A token without "=": a preset, a name without its value, or neither.
        {{"--params", "medium"},
         "--params \"medium\" refused: \"medium\" is a preset, not a NAME=VALUE pair (give it to "
         "--preset, or write its pairs y=48/cb=48/cr=48/grainy=48/grainc=48)"},
        {{"--params", "y=4,range"}, "--params \"y=4,range\" refused: \"range\" has no value (write range=N)"},
        {{"--params", "Dynamic_Grain"},
         "--params \"Dynamic_Grain\" refused: \"Dynamic_Grain\" has no value (write dynamic_grain=yes)"},
        {{"--params", "y=4:loud"}, "--params \"y=4:loud\" refused: \"loud\" is not a NAME=VALUE pair"},
        {{"--params", "=3"}, "--params \"=3\" refused: \"=3\" has no name before its \"=\""},
        // A value that does not parse, with what the parameter takes.
        {{"--params", "opt=1.5"}, "--params \"opt=1.5\" refused: invalid value \"1.5\" for opt (-1 to 3)"},
        {{"--params", "blur_first=maybe"},
         "--params \"blur_first=maybe\" refused: invalid value \"maybe\" for blur_first (true or false)"},
        {{"--params", "range=5=6"}, "--params \"range=5=6\" refused: invalid value \"5=6\" for range (0 to 31)"},
        // The setter's own range error (a threshold beyond 16 bits) names the
        // value too.
        {{"--params", "Cb=70000"},
         "--params \"Cb=70000\" refused: value 70000 for Cb is out of range (0 to 511)"},
        // Presets: the one refused, by its nearest name or among all, and a
        // pair given as one.
        {{"--preset", "medium/nope"},
         "--preset \"medium/nope\" refused: unknown preset \"nope\" (the presets: depth, low, "
         "medium, high, veryhigh, nograin, luma, chroma)"},
        {{"--preset", "nograni"}, "--preset \"nograni\" refused: unknown preset \"nograni\" (did you mean nograin?)"},
        {{"--preset", "low:y=3"},
         "--preset \"low:y=3\" refused: \"y=3\" is a NAME=VALUE pair, not a preset (give it to --params)"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(refusal(args), message);
    }
    // No message carries a result code of the C interface.
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(refusal(args).find("code"), std::string::npos) << message;
    }
    // Empty pairs are skipped, as by the library; so are empty presets.
    const _kalvo_params_t p = build({"--params", "//range=3,,:y=2/", "--preset", "/low//"});
    EXPECT_EQ(p.range, 3);
    EXPECT_EQ(p.Y, 2);
    EXPECT_EQ(p.Cb, 32);
    // Presets before the one refused stay applied, as in the library.
    cli_options o;
    std::string error;
    ASSERT_TRUE(parse({"--preset", "medium/nope", "in", "out"}, o, error));
    _kalvo_params_t q;
    // The build fails at nope, the second name, after medium has already set Y to 48. A caller
    // that sees false must therefore not take the record as untouched.
    EXPECT_FALSE(build_parameters(o, q, error));
    EXPECT_EQ(q.Y, 48);
}

// A flag of a boolean parameter takes its word after "=": a word given as
// the next argument is refused, saying what to write.
TEST(CommandLine, AWordAfterAFlagSaysToWriteItAfterTheEquals) {
    // Without this refusal the word would quietly become the input file. A boolean word after a
    // flag is named together with the form to write. The word off is not a boolean one, so it is
    // taken as the input, in becomes the output, and out is the argument too many; for a flag that
    // takes a value the message adds how to give it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--blur-first", "no", "in", "out"},
         "--blur-first takes no separate value: write --blur-first=no (a file called \"no\" is ./no)"},
        {{"in", "out", "--dynamic-grain", "YES"},
         "--dynamic-grain takes no separate value: write --dynamic-grain=YES (a file called \"YES\" "
         "is ./YES)"},
        {{"--no-keep-tv-range", "1", "in", "out"},
         "--no-keep-tv-range takes no separate value: write --keep-tv-range=1 (a file called \"1\" "
         "is ./1)"},
        {{"--progress", "off", "in", "out"},
         "unexpected argument \"out\" (usage: kalvo [options] INPUT OUTPUT)"},
        {{"--no-progress", "n", "in", "out"},
         "--no-progress takes no separate value: write --progress or --no-progress (a file called "
         "\"n\" is ./n)"},
        // A word that is none of the boolean ones, leaving an operand over.
        {{"--blur-first", "off", "in", "out"},
         "unexpected argument \"out\" (usage: kalvo [options] INPUT OUTPUT); --blur-first takes its "
         "value after \"=\", as in --blur-first=no"},
    };
    for (const auto& [args, message] : cases) {
        cli_options o;
        std::string error;
        EXPECT_FALSE(parse(args, o, error)) << message;
        EXPECT_EQ(error, message);
    }
    // A file whose name is such a word, written as a path, and a flag before
    // an operand that is no such word, are taken.
    cli_options o;
    std::string error;
    ASSERT_TRUE(parse({"--blur-first", "./no", "out"}, o, error)) << error;
    EXPECT_EQ(o.input, "./no");
    ASSERT_TRUE(parse({"--no-blur-first", "in.y4m", "out"}, o, error)) << error;
    EXPECT_EQ(o.input, "in.y4m");
    // The double dash between the flag and the word makes the word an operand beyond doubt, so a
    // file really named no can be given without a path in front.
    ASSERT_TRUE(parse({"--dynamic-grain", "--", "no", "out"}, o, error)) << error;
    EXPECT_EQ(o.input, "no");
}

TEST(CommandLine, AnUnknownOptionNamesTheNearestOne) {
    // A suggestion is made when a known option is close: a dash left out, a capital letter, or a
    // last letter lost. The --no- forms are among the candidates. With nothing near, the message
    // just points to the help.
    const std::pair<const char*, const char*> cases[] = {
        {"--grainy", "unknown option --grainy (did you mean --grain-y? see kalvo --help)"},
        {"--Range", "unknown option --Range (did you mean --range? see kalvo --help)"},
        {"--second-pas", "unknown option --second-pas (did you mean --second-pass? see kalvo --help)"},
        {"--no-progres", "unknown option --no-progres (did you mean --no-progress? see kalvo --help)"},
        {"--bogus", "unknown option --bogus (see kalvo --help)"},
        {"-x", "unknown option -x (see kalvo --help)"},
    };
    for (const auto& [option, message] : cases) {
        cli_options o;
        std::string error;
        EXPECT_FALSE(parse({option, "in", "out"}, o, error));
        EXPECT_EQ(error, message);
    }
}

// --help in the form help2man makes a manual page of: a usage line, then
// sections under a heading that ends in ":", whose entries stand two spaces
// in with their text from one column (never beginning with "-", which
// help2man would take as part of the option), within the width.
TEST(HelpText, LaidOutAsHelp2manReadsIt) {
    const std::string help = help_text();
    ASSERT_EQ(help.compare(0, 36, "Usage: kalvo [options] INPUT OUTPUT\n"), 0);
    std::vector<std::string> lines;
    // Cuts the text into lines without their line ends. The ASSERT in the loop demands a line end
    // for the last line as well, which also keeps start = end + 1 from running on from npos. A
    // text that ends in a line end leaves no empty line behind.
    for (std::size_t start = 0; start < help.size();) {
        const std::size_t end = help.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the text ends with a line end";
        lines.push_back(help.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> headings;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), help_width);
        // A heading starts in the first column and ends in a colon. The usage line also starts
        // there but has no colon at its end, so it is not collected, and entries are kept out by
        // their indentation.
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            headings.push_back(line);
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1].compare(0, 2, "  "), 0) << "a heading's first entry follows it";
        }
        if (line.compare(0, 3, "  -") == 0) {
            // The option, then its text from the column, or alone on its
            // line with the text on the next.
            const std::size_t gap = line.find("  ", 2);
            // The search for two spaces starts at index 2, past the indentation, so it finds the
            // gap between option and text. An option too long for the column has no such gap, and
            // then the following line must begin at help_column.
            if (gap == std::string::npos) {
                ASSERT_LT(i + 1, lines.size());
                EXPECT_EQ(lines[i + 1].find_first_not_of(' '), help_column);
            } else {
                EXPECT_EQ(line.find_first_not_of(' ', gap), help_column);
                EXPECT_NE(line[help_column], '-');
            }
        }
    }
    EXPECT_EQ(headings,
              (std::vector<std::string>{
                  "Filter parameters (each an option, or NAME=VALUE in --params and --second-pass):",
                  "Program options:", "Exit status:"}));
    // Every exit status the program has, with its meaning.
    const std::string statuses = joined_lines(help.substr(help.find("\nExit status:\n")));
    for (const exit_status_meaning& s : exit_status_meanings) {
        EXPECT_NE(statuses.find(" " + std::to_string(s.status) + " " + s.meaning), std::string::npos)
            << s.meaning;
    }
}

// --- a second pass -----------------------------------------------------------

// The two records of a command line with --second-pass; `ok` is whether
// both build.
struct two_passes {
    _kalvo_params_t first{};
    _kalvo_params_t second{};
    std::string error;
    bool ok = false;
};

two_passes build_two(const std::vector<std::string>& args) {
    two_passes t;
    cli_options o;
    std::vector<std::string> all = args;
    all.push_back("in");
    all.push_back("out");
    if (!parse(all, o, t.error)) {
        return t;
    }
    EXPECT_TRUE(o.second_pass);
    // The first record is built before the second because the second build takes it as an input:
    // the depth written is settled between the two. When the first is refused, the && skips the
    // second and leaves the first's message in error.
    t.ok = build_parameters(o, t.first, t.error) &&
           build_second_pass_parameters(o, t.first, t.second, t.error);
    return t;
}

TEST(SecondPass, ItsRecordIsTheDefaultsAndItsStringAlone) {
    // The --params after --second-pass still belongs to the first pass: y=20 lands in first.Y
    // while second.Y is the 32 of its own string. The first pass's range of 31 and its cleared
    // grain must not appear in the second record.
    const two_passes t = build_two({"--preset", "nograin", "--range", "31", "--second-pass",
                                    "range=8:y=32:cb=32:cr=32:seed=7", "--params", "y=20"});
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.first.range, 31);
    EXPECT_EQ(t.first.Y, 20);
    EXPECT_EQ(t.first.grainY, 0);
    _kalvo_params_t d;
    kalvo_params_init_defaults(&d, INTERFACE_VERSION);
    EXPECT_EQ(t.second.range, 8);
    EXPECT_EQ(t.second.Y, 32);
    EXPECT_EQ(t.second.Cb, 32);
    EXPECT_EQ(t.second.Cr, 32);
    EXPECT_EQ(t.second.seed, 7);
    // Nothing of the first pass's options reaches it.
    EXPECT_EQ(t.second.grainY, d.grainY);
    EXPECT_EQ(t.second.grainC, d.grainC);
    EXPECT_EQ(t.second.dynamic_grain, d.dynamic_grain);
    EXPECT_EQ(t.second.output_depth, -1);
    // An empty string is a second pass at the defaults.
    const two_passes e = build_two({"--second-pass", ""});
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.second.range, d.range);
    EXPECT_EQ(e.second.Y, d.Y);
}

TEST(SecondPass, TheDepthWrittenIsNamedOnceOrTheSameTwice) {
    struct depth_case {
        std::vector<std::string> args;
        int written;  // the second record's output_depth, or 0 when refused
    };
    // A depth given on either side becomes the depth written, and -1 counts as not given, so -1
    // with 9 makes 9. Two different depths are refused, as 16 with 10. In the last case the later
    // pair of the string replaces the earlier -1, which leaves 10 against 8. No valid depth is 0,
    // so 0 can stand for a refusal.
    const depth_case cases[] = {
        {{"--second-pass", "range=8"}, -1},
        {{"--output-depth", "10", "--second-pass", "range=8"}, 10},
        {{"--params", "output_depth=12", "--second-pass", "range=8"}, 12},
        {{"--second-pass", "range=8:output_depth=10"}, 10},
        {{"--output-depth", "10", "--second-pass", "output_depth=10"}, 10},
        {{"--output-depth", "-1", "--second-pass", "output_depth=9"}, 9},
        {{"--output-depth", "16", "--second-pass", "output_depth=10"}, 0},
        {{"--params", "output_depth=8", "--second-pass", "output_depth=-1:output_depth=10"}, 0},
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const two_passes t = build_two(c.args);
        EXPECT_EQ(t.ok, c.written != 0) << t.error;
        if (c.written != 0) {
            EXPECT_EQ(t.second.output_depth, c.written);
        }
    }
    EXPECT_EQ(build_two({"--output-depth", "16", "--second-pass", "output_depth=10"}).error,
              "--second-pass \"output_depth=10\" writes output_depth=10, but the command line asks "
              "for output depth 16 (the first pass hands 16 bits to the second in any case; give "
              "the depth written once)");
}

TEST(SecondPass, BadValuesAreRefusedNamingThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"range=40", "--second-pass \"range=40\" refused: value 40 for range is out of range (0 to 31)"},
        {"range=8:Y=600", "--second-pass \"range=8:Y=600\" refused: value 600 for Y is out of range "
                          "(0 to 511)"},
        {"output_depth=7", "--second-pass \"output_depth=7\" refused: value 7 for output_depth is out "
                           "of range (8 to 16, or -1)"},
        {"seed=x", "--second-pass \"seed=x\" refused: invalid value \"x\" for seed (-2147483648 to "
                   "2147483647)"},
        {"rnage=8", "--second-pass \"rnage=8\" refused: unknown name \"rnage\" (did you mean range?)"},
        {"range", "--second-pass \"range\" refused: \"range\" has no value (write range=N)"},
        // A preset sets the first pass only.
        {"nograin", "--second-pass \"nograin\" refused: \"nograin\" is a preset, not a NAME=VALUE "
                    "pair (--preset sets the first pass only; write its pairs grainy=0/grainc=0)"},
        {"seed=", "--second-pass \"seed=\" refused: invalid value \"\" for seed (-2147483648 to "
                  "2147483647)"},
    };
    // The refusals read like those of --params with the other option's name in front. They come
    // from building the second record, so the first one, with nothing set, has to build without
    // trouble before them.
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(build_two({"--second-pass", text}).error, message);
    }
    cli_options o;
    std::string error;
    // The option is given once with a separate value and once after an equals sign; both count as
    // the same option, and the message quotes both strings.
    EXPECT_FALSE(parse({"--second-pass", "range=8", "--second-pass=range=4", "in", "out"}, o, error));
    EXPECT_EQ(error, "--second-pass is given twice (\"range=8\" and \"range=4\"): kalvo runs at "
                     "most two passes");
    EXPECT_FALSE(parse({"in", "out", "--second-pass"}, o, error));
    EXPECT_EQ(error, "option --second-pass needs a value");
    EXPECT_NE(help_text().find("\n  --second-pass PARAMS"), std::string::npos);
}

// The first pass's destination planes are the second's source planes: the
// 16-bit stream's layout read back gives the same places and pitches.
TEST(SecondPass, TheFirstPassWritesWhereTheSecondReads) {
    // The sizes are mostly odd, so that rounding of the chroma planes and the padding enter the
    // offsets and pitches, and the lines cover the chroma formats, mono and a header without a C
    // field.
    for (const char* line : {"YUV4MPEG2 W37 H21 F25:1 C420jpeg", "YUV4MPEG2 W64 H48 C422",
                             "YUV4MPEG2 W50 H33 C444p10", "YUV4MPEG2 W33 H17 C411",
                             "YUV4MPEG2 W40 H40 Cmono", "YUV4MPEG2 W35 H19"}) {
        SCOPED_TRACE(line);
        stream_header header, mid;
        std::string error;
        ASSERT_TRUE(parse_stream_header(line, header, error)) << error;
        // The stream between the passes is described by the header the first pass would write at
        // 16 bits. Its closing line end is taken off because the parser expects the line without
        // it.
        std::string mid_line = output_header_line(header, 16);
        mid_line.pop_back();
        ASSERT_TRUE(parse_stream_header(mid_line, mid, error)) << error;
        const frame_layout first = make_frame_layout(header, 16);
        // The 10 is the depth the second pass would write and plays no part in the comparison
        // below, which takes the second layout's source side and its plane sizes. What the first
        // pass writes, it writes at 16 bits.
        const frame_layout second = make_frame_layout(mid, 10);
        EXPECT_EQ(first.dst_bytes, second.src_bytes);
        EXPECT_EQ(first.width, second.width);
        EXPECT_EQ(first.height, second.height);
        ASSERT_EQ(first.planes.size(), second.planes.size());
        for (std::size_t i = 0; i < first.planes.size(); ++i) {
            EXPECT_EQ(first.planes[i].dst_offset, second.planes[i].src_offset);
            EXPECT_EQ(first.planes[i].dst_pitch, second.planes[i].src_pitch);
            EXPECT_EQ(first.planes[i].stored_width, second.planes[i].stored_width);
            EXPECT_EQ(first.planes[i].stored_height, second.planes[i].stored_height);
        }
    }
}

// The second pass reads the first's planes padded as the reader pads a
// stream's: the last column, then the last row, repeated.
TEST(SecondPass, PaddingRepeatsTheLastColumnAndRow) {
    // Three stored columns and two rows are to be padded to five by four. A row of five 16-bit
    // samples takes 10 bytes of the pitch of 12, and the filler 0xEE in the remaining two shows
    // any write past the padded width.
    plane_layout p;
    p.stored_width = 3;
    p.stored_height = 2;
    p.width = 5;
    p.height = 4;
    const int pitch = 12;  // bytes, with 2 beyond the padded row
    std::vector<unsigned char> plane(pitch * 4, 0xEE);
    // The last stored sample is 0x1234 because its two bytes differ. A padding that repeated
    // single bytes instead of whole samples would go unnoticed with a value whose bytes are equal.
    const uint16_t stored[2][3] = {{1, 2, 3}, {4, 5, 0x1234}};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            std::memcpy(&plane[r * pitch + c * 2], &stored[r][c], 2);
        }
    }
    repeat_edges(plane.data(), p, pitch, 2);
    // The last row must be widened before it is copied down. Rows 2 and 3 then repeat the padded
    // row 1, and the corner takes the last stored sample, 0x1234, and not leftover filler.
    const uint16_t expected[4][5] = {
        {1, 2, 3, 3, 3}, {4, 5, 0x1234, 0x1234, 0x1234}, {4, 5, 0x1234, 0x1234, 0x1234},
        {4, 5, 0x1234, 0x1234, 0x1234}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            uint16_t v;
            std::memcpy(&v, &plane[r * pitch + c * 2], 2);
            EXPECT_EQ(v, expected[r][c]) << r << "," << c;
        }
        // Beyond the padded width nothing is written.
        EXPECT_EQ(plane[r * pitch + 10], 0xEE);
        EXPECT_EQ(plane[r * pitch + 11], 0xEE);
    }
}

// --- the frame pipeline ------------------------------------------------------

struct fake_stream {
    int64_t frames;
    int64_t fail_read_at = -1;
    int64_t fail_process_at = -1;
    int64_t fail_write_at = -1;
    std::vector<int64_t> slot_frame;
    std::vector<int64_t> written;
    std::atomic<int> busy{0};
    std::atomic<int> most_busy{0};
    std::atomic<int64_t> processed{0};

    pipeline_stages stages(int slots) {
        // One entry per slot, so the count must be at least the number of slots the pipeline is
        // given. The entries are plain integers: the pipeline's own handing over of a slot between
        // threads has to order the accesses. The stages keep a pointer to this object, which must
        // outlive the run.
        slot_frame.assign(static_cast<std::size_t>(slots), -1);
        pipeline_stages s;
        s.read = [this](int slot, int64_t index) {
            if (index == fail_read_at) return read_result::failed;
            if (index >= frames) return read_result::end;
            slot_frame[static_cast<std::size_t>(slot)] = index;
            return read_result::frame;
        };
        s.process = [this](int slot, int64_t index) {
            const int now = ++busy;
            int seen = most_busy.load();
            // Raises the recorded maximum without a lock. When another thread changes it first,
            // the exchange fails and loads the new value into seen, and the loop ends once that
            // value is as large as now.
            while (now > seen && !most_busy.compare_exchange_weak(seen, now)) {
            }
            // Later frames finish sooner, so that the order must be restored.
            volatile int64_t spin = 0;
            // Frame 0 spins 20000 turns and frame 99 just 200, after which frame 100 starts again
            // at 20000. The variable is volatile so that the compiler keeps a loop whose result
            // nobody uses.
            for (int64_t i = 0; i < (100 - index % 100) * 200; ++i) spin = spin + i;
            const bool ok = slot_frame[static_cast<std::size_t>(slot)] == index &&
                            index != fail_process_at;
            ++processed;
            --busy;
            return ok;
        };
        s.write = [this](int slot, int64_t index) {
            if (index == fail_write_at) return false;
            // What goes into the record is the number found in the slot, not the index passed in.
            // Recording the index would give an ordered list even when the slot held another
            // frame.
            written.push_back(slot_frame[static_cast<std::size_t>(slot)]);
            return true;
        };
        return s;
    }
};

TEST(FramePipelineThreads, WritesEveryFrameInOrder) {
    // One worker, two and five, with two slots more than workers. The count is asserted before the
    // frames are compared, because the comparison indexes the list of written frames up to 199.
    for (int threads : {1, 2, 5}) {
        fake_stream f;
        f.frames = 200;
        frame_pipeline pipeline(threads, threads + 2);
        const pipeline_outcome o = pipeline.run(f.stages(threads + 2));
        ASSERT_EQ(o.frames_written, 200);
        EXPECT_FALSE(o.read_failed || o.process_failed || o.write_failed);
        EXPECT_EQ(o.workers, threads);
        for (int64_t i = 0; i < 200; ++i) {
            ASSERT_EQ(f.written[static_cast<std::size_t>(i)], i) << threads << " threads";
        }
        EXPECT_LE(f.most_busy.load(), threads);
    }
}

TEST(FramePipelineThreads, StopsAtTheFirstFailureWithEveryEarlierFrameWritten) {
    struct failure_case {
        int64_t read_at, process_at, write_at;
    };
    // The three cases fail at frame 37 in one stage each, and in each of them frames 0 to 36 must
    // come out, which is 37 frames. The failed_frame of the outcome is set by a processing
    // failure; after a failed read or write it stays -1, which is also what c.process_at holds in
    // those cases.
    for (const failure_case c : {failure_case{37, -1, -1}, failure_case{-1, 37, -1},
                                 failure_case{-1, -1, 37}}) {
        fake_stream f;
        f.frames = 100;
        f.fail_read_at = c.read_at;
        f.fail_process_at = c.process_at;
        f.fail_write_at = c.write_at;
        frame_pipeline pipeline(4, 6);
        const pipeline_outcome o = pipeline.run(f.stages(6));
        EXPECT_EQ(o.frames_written, 37);
        EXPECT_EQ(f.written.size(), 37u);
        EXPECT_EQ(o.read_failed, c.read_at >= 0);
        EXPECT_EQ(o.process_failed, c.process_at >= 0);
        EXPECT_EQ(o.failed_frame, c.process_at);
        EXPECT_EQ(o.write_failed, c.write_at >= 0);
        // No frame beyond the slots in flight was read after the failure.
        EXPECT_LE(f.processed.load(), 37 + 6);
    }
}

// Runs the pipeline with a stage that throws at frame 3 and expects the
// exception back within a few seconds; a pipeline that waits forever for its
// workers ends the test program instead of hanging it.
void expect_exception_from(int stage, int threads) {
    fake_stream f;
    f.frames = 50;
    const int slots = threads + 2;
    pipeline_stages s = f.stages(slots);
    // The copy is taken before a stage is replaced, so the wrapper calls the original stage.
    // Calling through s instead would lead the wrapper back to itself.
    const pipeline_stages plain = s;
    if (stage == 0) {
        s.read = [plain](int slot, int64_t index) {
            if (index == 3) throw std::bad_alloc();
            return plain.read(slot, index);
        };
    } else if (stage == 1) {
        s.write = [plain](int slot, int64_t index) {
            if (index == 3) throw std::bad_alloc();
            return plain.write(slot, index);
        };
    } else {
        s.written = [](int64_t done) {
            if (done == 3) throw std::bad_alloc();
        };
    }
    // std::launch::async is needed for a thread of its own: a deferred task would not start until
    // get(), and the timed wait would never see it ready. An exception of another type is not
    // caught inside and comes out again at done.get().
    auto done = std::async(std::launch::async, [&] {
        frame_pipeline pipeline(threads, slots);
        try {
            pipeline.run(s);
        } catch (const std::bad_alloc&) {
            return true;
        }
        return false;
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the pipeline hangs after a stage threw (stage %d, %d threads)\n",
                     stage, threads);
        // Returning with a failure would not help here, since the destructor of a future from
        // std::async waits for its task and would hang as well. Aborting is what ends the program.
        std::abort();
    }
    EXPECT_TRUE(done.get()) << "stage " << stage << ", " << threads << " threads";
    // Whichever stage throws, frames 0, 1 and 2 are the most that may have been written: no write
    // of frame 3 may follow the exception.
    EXPECT_LE(f.written.size(), 3u);
}

TEST(FramePipelineThreads, AStageThatThrowsEndsTheRunWithItsException) {
    for (int stage : {0, 1, 2}) {
        for (int threads : {1, 4}) {
            expect_exception_from(stage, threads);
        }
    }
}

// Runs `body` on its own thread and ends the test program when it does not
// return within a minute, instead of hanging it: a pipeline that deadlocks
// on an interleaving that a test forces fails the test rather than CI's
// time limit.
template <typename Body>
void within_a_minute(const char* what, Body body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the pipeline hangs: %s\n", what);
        std::abort();
    }
    // Passes on an exception that the body threw, which would otherwise be lost with the future.
    // The body may refer to the caller's locals, as the function does not return before it is
    // finished.
    done.get();
}

using kalvo_test::signal;

// Lets `count` stages wait until all of them run at once.
class meeting {
public:
    explicit meeting(int count) : left_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> held(m_);
        if (--left_ == 0) c_.notify_all();
        // The condition is checked under the lock, so a wake-up without cause does no harm, and a
        // stage that arrives after the meeting is complete finds the count below zero and goes
        // straight through.
        c_.wait(held, [this] { return left_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable c_;
    int left_;
};

// What the stages did, in the order they did it.
class event_log {
public:
    void add(char what, int64_t index) {
        std::lock_guard<std::mutex> held(m_);
        events_.emplace_back(what, index);
    }
    // The position of an event, or -1.
    std::ptrdiff_t position(char what, int64_t index) {
        std::lock_guard<std::mutex> held(m_);
        const auto it = std::find(events_.begin(), events_.end(), std::make_pair(what, index));
        return it == events_.end() ? -1 : it - events_.begin();
    }

private:
    std::mutex m_;
    std::vector<std::pair<char, int64_t>> events_;
};

TEST(FramePipelineThreads, ReadsWhileItWrites) {
    // The last free slot is read into only once the first frame is being
    // written, and that write does not return until it is, as into a pipe
    // that the next program drains only later: a pipeline that read and
    // wrote on one thread would never get there.
    for (int threads : {1, 3}) {
        fake_stream f;
        f.frames = 40;
        // With one worker there are three slots, so frame 2 takes the last free one. Its read
        // waits until the write of frame 0 has begun, and that write waits until the read is done;
        // neither can finish unless reading and writing go on at the same time.
        const int slots = threads + 2;
        pipeline_stages s = f.stages(slots);
        const pipeline_stages plain = s;
        event_log log;
        signal write_started;
        signal others_read;
        const std::thread::id reader = std::this_thread::get_id();
        std::atomic<bool> wrote_on_reader{false};
        s.read = [&, plain](int slot, int64_t index) {
            if (index == slots - 1) write_started.wait();
            const read_result r = plain.read(slot, index);
            // The event is logged before the signal is set. The other way round, the waiting write
            // could wake and log its end first, and the order compared at the end of the test
            // would be left to chance. The write stage does the same with its start and
            // write_started.
            log.add('r', index);
            if (index == slots - 1) others_read.set();
            return r;
        };
        s.write = [&, plain](int slot, int64_t index) {
            log.add('w', index);
            if (index == 0) write_started.set();
            if (std::this_thread::get_id() == reader) {
                wrote_on_reader = true;  // the wait below would never end
            } else if (index == 0) {
                others_read.wait();
            }
            log.add('W', index);
            return plain.write(slot, index);
        };
        within_a_minute("a write that waits for reads", [&] {
            frame_pipeline pipeline(threads, slots);
            const pipeline_outcome o = pipeline.run(s);
            EXPECT_TRUE(o.writer_thread);
            EXPECT_EQ(o.frames_written, 40);
        });
        EXPECT_FALSE(wrote_on_reader.load());
        for (int64_t i = 0; i < 40; ++i) {
            ASSERT_EQ(f.written[static_cast<std::size_t>(i)], i) << threads << " threads";
        }
        // The read of the last slot's frame must fall between the start of the first write, logged
        // as w, and its end, logged as W.
        EXPECT_GT(log.position('r', slots - 1), log.position('w', 0));
        EXPECT_LT(log.position('r', slots - 1), log.position('W', 0));
    }
}

// The first frame waits for no other: frames 0 and 1 are processed at once
// (each waits until the other runs), and so are 2 and 3 after them.
TEST(FramePipelineThreads, TheFirstFramesRunSideBySide) {
    fake_stream f;
    f.frames = 30;
    pipeline_stages s = f.stages(8);
    const pipeline_stages plain = s;
    meeting first_two(2);
    meeting next_two(2);
    s.process = [&, plain](int slot, int64_t index) {
        // A pipeline that processed frame 0 alone before starting the others would leave it
        // waiting here for frame 1, and the minute would run out. The second meeting asks the same
        // of frames 2 and 3; later frames pass without waiting.
        if (index <= 1) first_two.arrive_and_wait();
        else if (index <= 3) next_two.arrive_and_wait();
        return plain.process(slot, index);
    };
    within_a_minute("the first frames side by side", [&] {
        frame_pipeline pipeline(6, 8);
        const pipeline_outcome o = pipeline.run(s);
        EXPECT_EQ(o.frames_written, 30);
    });
    for (int64_t i = 0; i < 30; ++i) {
        ASSERT_EQ(f.written[static_cast<std::size_t>(i)], i);
    }
}

TEST(FramePipelineThreads, AFailingFirstFrameStopsTheRun) {
    fake_stream f;
    f.frames = 20;
    // Frame 0 is the edge case for failed_frame: here 0 names a real frame, and the absence of a
    // failure has to be told by -1. Nothing comes before it, so nothing may be written.
    f.fail_process_at = 0;
    within_a_minute("the first frame failed", [&] {
        frame_pipeline pipeline(4, 6);
        const pipeline_outcome o = pipeline.run(f.stages(6));
        EXPECT_TRUE(o.process_failed);
        EXPECT_EQ(o.failed_frame, 0);
        EXPECT_EQ(o.frames_written, 0);
    });
}

// The growth rule on its own, as the pipeline's threads tell it what they do.
TEST(SlotGrowth, OneMoreSlotOnlyWhileTheWorkersWaitForFrames) {
    struct growth_case {
        const char* what;
        bool waited_before;  // the writer waited for the frame before
        bool waits;          // it waits for this one
        bool idle_worker;
        bool short_of_frames;
    };
    // All three conditions are needed for another slot: the writer waited for the frame before, it
    // waits for this one too, and a worker stands idle. A single late frame is no reason, and with
    // every worker busy one more slot would not get frames done any sooner.
    const growth_case cases[] = {
        {"processing holds the stream back", true, true, true, true},
        {"a single late frame", false, true, true, false},
        {"the frame before was late, this one is ready", true, false, true, false},
        {"every worker busy", true, true, false, false},
    };
    for (const growth_case& c : cases) {
        slot_growth g(2, 12);
        // A worker that goes idle and then busy again must leave no trace, so the idle worker of
        // the case is whatever the next line adds.
        g.worker_idle();
        g.worker_busy();
        if (c.idle_worker) g.worker_idle();
        // One complete round for the frame before: the writer waits or not, has its frame, and has
        // written it. The round tells the rule whether that frame was waited for, which the
        // question about the next frame depends on.
        g.writer_waits(c.waited_before);
        g.writer_waits(false);
        g.writer_has_frame(c.waited_before);
        g.frame_written();
        g.writer_waits(c.waits);
        EXPECT_EQ(g.short_of_frames(), c.short_of_frames) << c.what;
        g.writer_waits(false);
        EXPECT_FALSE(g.short_of_frames()) << c.what << ": the writer has its frame";
        // The rule gives advice and nothing more; the count stays at 2 because grown() was not
        // called.
        EXPECT_EQ(g.slots(), 2) << c.what;
    }
}

// A stream whose every frame the writer waits for, with workers to spare:
// one slot for each frame written, up to the most.
TEST(SlotGrowth, GrowsOneSlotAFrameUpToTheMost) {
    slot_growth g(2, 5);
    g.worker_idle();
    std::vector<int> slots;
    for (int frame = 0; frame < 8; ++frame) {
        g.writer_waits(true);
        // The loop calls grown() as long as the rule asks. Frame 0 has no frame before it and asks
        // for nothing. From 2 slots the counts recorded are 3, 4 and 5, and at the most of 5 the
        // asking ends although eight frames go by with the writer waiting.
        while (g.short_of_frames()) {
            g.grown();
            slots.push_back(g.slots());
        }
        g.writer_waits(false);
        g.writer_has_frame(true);
        g.frame_written();
    }
    // Frame 0 was the first waited for: the growth starts at frame 1.
    EXPECT_EQ(slots, (std::vector<int>{3, 4, 5}));
}

TEST(SlotGrowth, ASlotThatCannotBeMadeReadyEndsTheGrowth) {
    slot_growth g(2, 12);
    g.worker_idle();
    g.writer_has_frame(true);
    g.frame_written();
    g.writer_waits(true);
    ASSERT_TRUE(g.short_of_frames());
    // The lines before bring the rule to the point of asking. After a refusal it must not ask
    // again, so the loop below repeats the same situation for four more frames, which would have
    // brought a new request each time, and the slot count stays at 2.
    g.refused();
    EXPECT_FALSE(g.short_of_frames());
    for (int frame = 0; frame < 4; ++frame) {
        g.writer_waits(false);
        g.writer_has_frame(true);
        g.frame_written();
        g.writer_waits(true);
        EXPECT_FALSE(g.short_of_frames());
    }
    EXPECT_EQ(g.slots(), 2);
}

// A stream through a pipeline with 10 workers whose frames in flight start
// at 2 of 12 slots and grow through add_slot. Whenever the growth rule asks
// for them, the slots are added in order and each is made ready before a
// frame is read into it; a slot refused ends the growth at the slots there
// are. (When the rule asks is its own test's business.)
struct growth_run {
    pipeline_outcome outcome;
    std::vector<int> added;
    bool in_order = true;
};

growth_run run_growing(bool allow_growth) {
    growth_run g;
    fake_stream f;
    f.frames = 60;
    pipeline_stages s = f.stages(12);
    const pipeline_stages plain = s;
    std::vector<bool> ready(12, false);
    ready[0] = ready[1] = true;
    s.add_slot = [&](int slot) {
        // The request is noted before the answer is given, so a refused slot is in the list too.
        // That is how the test can tell that a refusal is not followed by a second request.
        g.added.push_back(slot);
        if (!allow_growth) return false;
        ready[static_cast<std::size_t>(slot)] = true;
        return true;
    };
    s.read = [&, plain](int slot, int64_t index) {
        if (!ready[static_cast<std::size_t>(slot)]) g.in_order = false;  // a slot never made ready
        return plain.read(slot, index);
    };
    // Each frame is processed only once the frames before it are written.
    std::atomic<int64_t> written{0};
    // Makes processing the slow part: a frame finishes only when those before it are written, so
    // the writer keeps waiting while most of the 10 workers find no frame in the 2 slots. That is
    // the situation the growth rule looks for. The oldest frame never waits, so the run always
    // moves on.
    s.process = [&written, plain](int slot, int64_t index) {
        while (written.load() < index) {
            std::this_thread::yield();
        }
        return plain.process(slot, index);
    };
    s.write = [&written, plain](int slot, int64_t index) {
        const bool ok = plain.write(slot, index);
        written = index + 1;
        return ok;
    };
    within_a_minute("frames in flight that grow", [&] {
        // Ten workers, at most 12 slots, 2 of them in use at the start. Slots 0 and 1 are
        // therefore marked ready above without a call to add_slot.
        frame_pipeline pipeline(10, 12, 2);
        g.outcome = pipeline.run(s);
    });
    for (int64_t i = 0; i < 60; ++i) {
        // The length is looked at before the element, so a run that wrote too few frames gives a
        // false in_order and not a read past the end of the list.
        if (i >= static_cast<int64_t>(f.written.size()) || f.written[static_cast<std::size_t>(i)] != i) {
            g.in_order = false;
        }
    }
    return g;
}

TEST(FramePipelineThreads, SlotsAreAddedInOrderAndMadeReadyBeforeTheirFirstFrame) {
    const growth_run grown = run_growing(true);
    EXPECT_EQ(grown.outcome.frames_written, 60);
    EXPECT_TRUE(grown.in_order);
    // Holds for any amount of growth, none included, as it depends on timing how often the rule
    // asks. The numbers of the slots added must go up from 2 without a gap.
    EXPECT_EQ(grown.outcome.slots_used, 2 + static_cast<int>(grown.added.size()));
    for (std::size_t i = 0; i < grown.added.size(); ++i) {
        EXPECT_EQ(grown.added[i], static_cast<int>(i) + 2);
    }
    // A slot that cannot be made ready leaves the others working.
    const growth_run refused = run_growing(false);
    EXPECT_EQ(refused.outcome.frames_written, 60);
    EXPECT_TRUE(refused.in_order);
    EXPECT_EQ(refused.outcome.slots_used, 2);
    EXPECT_LE(refused.added.size(), 1u);
    if (!refused.added.empty()) {
        EXPECT_EQ(refused.added[0], 2);
    }
}

TEST(FramesInFlight, TwoBeyondTheWorkersWithinTheMemoryBudget) {
    struct flight_case {
        int threads;
        uint64_t frame_bytes;
        int expected;
    };
    const uint64_t mib = uint64_t{1} << 20;
    // Workers plus two, and no threads count as one, so 0 gives 3. The budget then cuts this down:
    // 3 threads would want 5 frames, but with a quarter of the budget for each frame 4 fit. It
    // never falls below one, even for a frame that fills the whole budget.
    const flight_case cases[] = {
        {4, mib, 6},
        {1, mib, 3},
        {0, mib, 3},
        {16, 700 * mib, 2},
        {16, 1500 * mib, 1},  // one frame when two would not fit
        {16, slot_memory_budget, 1},
        {3, slot_memory_budget / 4, 4},
    };
    for (const flight_case& c : cases) {
        EXPECT_EQ(frames_in_flight(c.threads, c.frame_bytes), c.expected)
            << c.threads << " threads, " << c.frame_bytes << " bytes";
    }
}

// The first read already says end. That is a normal finish with nothing written and must not be
// reported as a failed read.
TEST(FramePipelineThreads, EmptyStream) {
    fake_stream f;
    f.frames = 0;
    frame_pipeline pipeline(3, 5);
    const pipeline_outcome o = pipeline.run(f.stages(5));
    EXPECT_EQ(o.frames_written, 0);
    EXPECT_FALSE(o.read_failed);
}

}  // namespace
