// The message of a failed AviSynth call, filled by every room of the filter
// and raised by the binding in its host's way.
#pragma once

#include <cstdio>

namespace kalvo::avisynth {

// "kalvo: ..." and, for creation, the core's text.
struct message {
    char text[1280] = {};
};

template <typename... values>
void say(message* error, const char* format, values... v) {
    std::snprintf(error->text, sizeof(error->text), format, v...);
}

// A message without values is copied as it stands.
inline void say(message* error, const char* text) {
    std::snprintf(error->text, sizeof(error->text), "%s", text);
}

}  // namespace kalvo::avisynth
