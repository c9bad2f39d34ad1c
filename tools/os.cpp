/*
 * Answers questions about open C streams and the machine by asking the operating system, with a
 * Windows and a POSIX body chosen at compile time for nearly every function. The functions keep no
 * state between calls and leave the stream open. Failed queries come back as false or -1, and
 * error_text turns an errno value saved by the caller into a message.
 */
#include "os.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#  include <sys/types.h>
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <csignal>
#  include <sys/stat.h>
#  include <sys/types.h>
#  include <unistd.h>
#  include <thread>
#endif

namespace kalvo_cli {

void set_binary_mode(std::FILE* stream) {
#if defined(_WIN32)
    // In text mode the runtime writes each byte 10 as the pair 13 10, which would shift and
    // corrupt binary samples.
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

bool is_terminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool is_regular_file(std::FILE* stream) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0) {
        return false;
    }
    return (info.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat info;
    if (fstat(fileno(stream), &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode);
#endif
}

int64_t file_size(std::FILE* stream) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
#else
    struct stat info;
    if (fstat(fileno(stream), &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
#endif
}

bool is_same_file(std::FILE* stream, const std::string& path) {
#if defined(_WIN32)
    // File identities need handle queries here; the names were compared
    // already.
    (void)stream;
    (void)path;
    return false;
#else
    struct stat open_info;
    struct stat path_info;
    // stat follows symbolic links, so a link to the open file is recognised too. A path that does
    // not exist yet makes stat fail and counts as a different file.
    if (fstat(fileno(stream), &open_info) != 0 || stat(path.c_str(), &path_info) != 0) {
        return false;
    }
    // Inode numbers are unique only within one device, so both numbers have to match.
    return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
#endif
}

int64_t stream_position(std::FILE* stream) {
#if defined(_WIN32)
    return static_cast<int64_t>(_ftelli64(stream));
#else
    return static_cast<int64_t>(ftello(stream));
#endif
}

bool seek_stream(std::FILE* stream, int64_t position) {
#if defined(_WIN32)
    return _fseeki64(stream, position, SEEK_SET) == 0;
#else
    return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}

int processor_count() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
#else
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; callers still get at least 1.
    return n > 0 ? static_cast<int>(n) : 1;
#endif
}

void ignore_broken_pipe_signal() {
#if !defined(_WIN32)
    // The setting holds for the whole process. A write to a closed pipe then fails with EPIPE, the
    // value is_broken_pipe tests for.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool is_broken_pipe(int error_number) {
    return error_number == EPIPE;
}

std::string error_text(int error_number) {
    const char* text = std::strerror(error_number);
    return text ? std::string(text) : std::string("error ") + std::to_string(error_number);
}

}  // namespace kalvo_cli
