// The kalvo program as a user runs it, against a plain y4m copy of the same
// stream in the same run. Each iteration runs both as processes of their own
// on a y4m file in the page cache, with standard output a pipe that this
// benchmark drains and discards (as `| cat > /dev/null` would):
//   kalvo --threads N --no-progress FILE -     (defaults: debanding, grain, dither)
//   kalvo-y4m-copy FILE                        (the same reading and writing, no filtering)
// The streams are made by kalvo-make-sample. Reported per stream and thread
// count: the program's wall time (the benchmark's time), fps, and counters
//   copy_s      the copy's wall time
//   ratio       the program's wall time over the copy's (1.0: as fast as the copy)
//   cpu_s       the program's user + system time
//   sys_s       of which system time
//   faults      the program's page faults (minor and major)
//   peak_MiB    the program's peak resident memory
// Names: BM_cli_program/<stream>/threads:<N>; N = 0 means one per processor.
// BM_cli_program_second_pass/<stream> runs the recommended line for 10-bit
// output with a second pass against the same line without it:
//   kalvo --no-progress --preset nograin --range 31 --output-depth 10
//         --second-pass range=8:y=32:cb=32:cr=32:grainy=0:grainc=0:seed=7 FILE -
//   (one line),
//   kalvo --no-progress --preset nograin --range 31 --output-depth 10 FILE -
// with --threads N (N = 0: one per processor); its time is the two-pass
// run's, one_pass_s the one-pass run's and ratio the first over the second;
// cpu_s and one_pass_cpu_s their user + system times.
// Names: BM_cli_program_second_pass/<stream>/threads:<N>.
// The streams take about 5 GB in the temporary directory (KALVO_BENCH_DIR to
// choose another); they are made on first use and kept for later runs.
#if defined(KALVO_PROGRAM) && defined(KALVO_MAKE_SAMPLE) && defined(KALVO_Y4M_COPY) && \
    !defined(_WIN32)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct stream_case {
    const char* name;
    int width;
    int height;
    int frames;
    const char* colour;
};

const stream_case streams[] = {
    {"1080p8x1000", 1920, 1080, 1000, "420jpeg"},
    {"1080p8x100", 1920, 1080, 100, "420jpeg"},
    {"2160p10x60", 3840, 2160, 60, "420p10"},
};

struct process_run {
    bool ok = false;
    double wall = 0;
    double user = 0;
    double system = 0;
    long faults = 0;
    long peak_kib = 0;
    uint64_t bytes = 0;
};

// The high-water mark of a running process's resident memory, in KiB (0
// when it cannot be read).
long peak_of(const std::string& status_file) {
    std::FILE* f = std::fopen(status_file.c_str(), "r");
    if (!f) {
        return 0;
    }
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kib;
}

// Runs a program with its standard output into a pipe that is read and
// thrown away here; its standard error goes on to ours.
process_run run_process(const std::vector<std::string>& args) {
    process_run run;
    int fds[2];
    if (pipe(fds) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return run;
    }
    std::vector<char> sink(std::size_t{1} << 20);
    // The child's peak memory is read from its high-water mark while it runs:
    // the one that wait4 reports starts from this process's own peak, which a
    // spawned child inherits until it has run its program.
    const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
    for (int reads = 0;; ++reads) {
        const ssize_t got = read(fds[0], sink.data(), sink.size());
        if (got <= 0) {
            break;
        }
        run.bytes += static_cast<uint64_t>(got);
        if (reads % 16 == 0) {
            run.peak_kib = std::max(run.peak_kib, peak_of(status_file));
        }
    }
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.user = static_cast<double>(usage.ru_utime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_utime.tv_usec);
    run.system = static_cast<double>(usage.ru_stime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_stime.tv_usec);
    run.faults = usage.ru_minflt + usage.ru_majflt;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The stream's file, made by kalvo-make-sample when it is not there yet.
std::string stream_file(const stream_case& s) {
    const char* dir = std::getenv("KALVO_BENCH_DIR");
    const std::filesystem::path base =
        dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "kalvo-bench";
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    const std::filesystem::path file = base / (std::string(s.name) + ".y4m");
    if (std::filesystem::exists(file)) {
        return file.string();
    }
    const std::filesystem::path part = base / (std::string(s.name) + ".y4m.part");
    const std::string command = std::string(KALVO_MAKE_SAMPLE) + " --width " + std::to_string(s.width) +
                                " --height " + std::to_string(s.height) + " --frames " +
                                std::to_string(s.frames) + " --colour " + s.colour + " " + part.string();
    if (std::system(command.c_str()) != 0) {
        return std::string();
    }
    std::filesystem::rename(part, file, ignored);
    return ignored ? std::string() : file.string();
}

// The program's command line: kalvo --no-progress [--threads N] OPTIONS FILE -
// (N = 0: no --threads, one per processor).
std::vector<std::string> program_line(const std::string& file, int threads,
                                      const std::vector<std::string>& options) {
    std::vector<std::string> line = {KALVO_PROGRAM, "--no-progress"};
    if (threads > 0) {
        line.insert(line.end(), {"--threads", std::to_string(threads)});
    }
    line.insert(line.end(), options.begin(), options.end());
    line.insert(line.end(), {file, "-"});
    return line;
}

// The wall times of two programs run one after the other in every
// iteration, and their last runs; the iteration's time is `measured`'s.
struct paired_runs {
    double base_wall = 0;
    double measured_wall = 0;
    process_run last_base;
    process_run last_measured;
};

// Brings `file` into the page cache with one copy, then runs `base` and
// `measured` in every iteration. False, with the benchmark skipped, when a
// run fails or the two write different lengths (`what` says which).
bool run_pairs(benchmark::State& state, const std::string& file, const std::vector<std::string>& base,
               const std::vector<std::string>& measured, const std::string& what, paired_runs& runs) {
    if (!run_process({KALVO_Y4M_COPY, file}).ok) {
        state.SkipWithError("the copy failed");
        return false;
    }
    for (auto _ : state) {
        const process_run b = run_process(base);
        const process_run m = run_process(measured);
        if (!b.ok || !m.ok || b.bytes != m.bytes) {
            state.SkipWithError(("a run failed or " + what).c_str());
            return false;
        }
        state.SetIterationTime(m.wall);
        runs.base_wall += b.wall;
        runs.measured_wall += m.wall;
        runs.last_base = b;
        runs.last_measured = m;
    }
    return true;
}

// The counters both benchmarks share: `base_name` the base's mean wall
// time, ratio the measured one's over it, and the measured program's last
// processor time and peak memory.
void report_pair(benchmark::State& state, const stream_case& s, int threads, const paired_runs& runs,
                 const char* base_name) {
    const double n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * s.frames);
    state.counters[base_name] = runs.base_wall / n;
    state.counters["ratio"] = runs.measured_wall / runs.base_wall;
    state.counters["cpu_s"] = runs.last_measured.user + runs.last_measured.system;
    state.counters["peak_MiB"] = static_cast<double>(runs.last_measured.peak_kib) / 1024.0;
    state.SetLabel(std::string(s.name) + (threads > 0 ? "" : " all threads"));
}

void BM_cli_program(benchmark::State& state) {
    const stream_case& s = streams[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    const std::string file = stream_file(s);
    if (file.empty()) {
        state.SkipWithError("kalvo-make-sample could not make the stream");
        return;
    }
    const std::vector<std::string> program = program_line(file, threads, {});
    const std::vector<std::string> copy = {KALVO_Y4M_COPY, file};
    paired_runs runs;
    if (!run_pairs(state, file, copy, program, "the program wrote another length than the copy", runs)) {
        return;
    }
    report_pair(state, s, threads, runs, "copy_s");
    state.counters["sys_s"] = runs.last_measured.system;
    state.counters["faults"] = static_cast<double>(runs.last_measured.faults);
}

void BM_cli_program_second_pass(benchmark::State& state) {
    const stream_case& s = streams[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    const std::string file = stream_file(s);
    if (file.empty()) {
        state.SkipWithError("kalvo-make-sample could not make the stream");
        return;
    }
    const std::vector<std::string> first = {"--preset", "nograin", "--range", "31", "--output-depth", "10"};
    std::vector<std::string> second = first;
    second.insert(second.end(), {"--second-pass", "range=8:y=32:cb=32:cr=32:grainy=0:grainc=0:seed=7"});
    const std::vector<std::string> one = program_line(file, threads, first);
    const std::vector<std::string> two = program_line(file, threads, second);
    paired_runs runs;
    if (!run_pairs(state, file, one, two, "the two runs wrote different lengths", runs)) {
        return;
    }
    report_pair(state, s, threads, runs, "one_pass_s");
    state.counters["one_pass_cpu_s"] = runs.last_base.user + runs.last_base.system;
}

BENCHMARK(BM_cli_program_second_pass)
    ->ArgNames({"stream", "threads"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void program_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"stream", "threads"});
    for (int i = 0; i < 3; ++i) {
        b->Args({i, 0});
    }
    // One thread for the short streams only: the long one takes minutes.
    b->Args({1, 1});
    b->Args({2, 1});
}

BENCHMARK(BM_cli_program)
    ->Apply(program_cases)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

#endif
