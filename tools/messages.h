// The program's messages on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kalvo_cli {

// The name the messages begin with: the program's own.
inline const char*& program_name() {
    static const char* name = "kalvo";
    return name;
}

inline void say(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
    std::fflush(stderr);
}

// The system's text for an error number.
inline std::string error_text(int error_number) {
    const char* text = std::strerror(error_number);
    return text ? std::string(text) : std::string("error ") + std::to_string(error_number);
}

inline std::string plural(int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace kalvo_cli
