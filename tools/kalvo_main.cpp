// kalvo: removes banding from YUV4MPEG2 streams.
#include <string>
#include <vector>

#include "tools/deband_job.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return kalvo_cli::run_kalvo(args);
}
