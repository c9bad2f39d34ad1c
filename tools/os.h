// The few operating-system services the command-line programs need, behind
// small functions so that the rest of tools/ is portable C++ and builds
// unchanged for Linux and for Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kalvo_cli {

// Puts a standard stream into binary mode (no newline translation); a no-op
// where streams are always binary.
void set_binary_mode(std::FILE* stream);

// True when the stream is connected to a terminal.
bool is_terminal(std::FILE* stream);

// True when the stream is a regular file, so that it can be searched and its
// frames counted before processing.
bool is_regular_file(std::FILE* stream);

// Size in bytes of a regular file, or -1.
int64_t file_size(std::FILE* stream);

// True when `path` names the file that `stream` has open (where the system
// can tell; false otherwise or when `path` does not exist).
bool is_same_file(std::FILE* stream, const std::string& path);

// 64-bit position of a stream, or -1 on failure.
int64_t stream_position(std::FILE* stream);
// Moves a stream to an absolute 64-bit position; false on failure.
bool seek_stream(std::FILE* stream, int64_t position);

// Number of logical processors (at least 1).
int processor_count();

// Makes writes to a closed pipe fail with an error instead of ending the
// process by a signal.
void ignore_broken_pipe_signal();

// True when the error number means that the reader of a pipe has gone.
bool is_broken_pipe(int error_number);

// The system's text for an error number.
std::string error_text(int error_number);

}  // namespace kalvo_cli
