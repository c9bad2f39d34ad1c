// kalvo: removes banding from YUV4MPEG2 streams.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/deband_job.h"
#include "tools/options.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    const int status = kalvo_cli::run_kalvo(args);
    // --version goes on to name the kernel family that opt -1 runs on this
    // processor, so that a user can see what runs.
    kalvo_cli::cli_options options;
    std::string error;
    if (status == kalvo_cli::exit_done && kalvo_cli::parse_command_line(args, options, error) && options.version &&
        !options.help) {
        std::printf("kernels: %s\n", kalvo::platform::kernel_family_name(kalvo::platform::query_cpu_features()));
        return std::fflush(stdout) == 0 ? kalvo_cli::exit_done : kalvo_cli::exit_write_failed;
    }
    return status;
}
