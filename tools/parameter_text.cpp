/*
 * Turns rows of the parameter and preset tables into text for help and messages, and finds a
 * preset by name. It also picks a likely meant word for a mistyped one, by counting edits against
 * a list the caller supplies. No state is kept between calls; the pointers returned refer to the
 * preset table or to the caller's own strings.
 */
#include "tools/parameter_text.h"

#include <algorithm>
#include <cstdio>

#include "include/kalvo.h"

namespace kalvo_cli {

using kalvo::param_info;
using kalvo::param_kind;

std::string range_text(const param_info& p) {
    switch (p.kind) {
        case param_kind::integer:
        case param_kind::threshold:
            return std::to_string(p.min) + " to " + std::to_string(p.max);
        case param_kind::depth:
            return std::to_string(p.min) + " to " + std::to_string(p.max) + ", or -1";
        case param_kind::real:
            return "a real number";
        case param_kind::boolean:
            return "true or false";
    }
    return "";
}

// Asks the library for a fresh default record on each call and reads the one field that the row
// describes.
std::string default_text(const param_info& p) {
    _kalvo_params_t defaults;
    kalvo_params_init_defaults(&defaults, INTERFACE_VERSION);
    switch (p.kind) {
        case param_kind::boolean:
            return kalvo::integer_value(defaults, p) ? "true" : "false";
        case param_kind::real: {
            char text[64];
            std::snprintf(text, sizeof text, "%g", kalvo::real_value(defaults, p));
            return text;
        }
        default:
            return std::to_string(kalvo::integer_value(defaults, p));
    }
}

std::string parameter_names() {
    std::string names;
    for (const param_info& p : kalvo::param_table) {
        names += (names.empty() ? "" : ", ") + std::string(p.name);
    }
    return names;
}

std::string preset_names() {
    std::string names;
    for (const kalvo::preset_entry& preset : kalvo::preset_table) {
        names += (names.empty() ? "" : ", ") + std::string(preset.name);
    }
    return names;
}

const kalvo::preset_entry* find_preset(std::string_view name) {
    for (const kalvo::preset_entry& preset : kalvo::preset_table) {
        if (kalvo::equal_ignoring_ascii_case(name, preset.name)) {
            return &preset;
        }
    }
    return nullptr;
}

namespace {

// The edits (a letter changed, dropped, added, or two neighbours swapped)
// that make `a` into `b`, ASCII case ignored.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::size_t> d((n + 1) * (m + 1));
    // Entry (i, j) holds the edits between the first i letters of a and the first j of b, stored
    // row by row. Row 0 and column 0 are pure additions or drops.
    auto at = [m, &d](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const char x = kalvo::ascii_lower(a[i - 1]), y = kalvo::ascii_lower(b[j - 1]);
            std::size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (x != y)});
            // Two swapped neighbours cost 1 instead of 2 changes: "rnage" is 1 away from "range".
            // The tests on i and j keep the look back by two inside both words.
            if (i > 1 && j > 1 && x == kalvo::ascii_lower(b[j - 2]) && kalvo::ascii_lower(a[i - 2]) == y) {
                best = std::min(best, at(i - 2, j - 2) + 1);
            }
            at(i, j) = best;
        }
    }
    return at(n, m);
}

}  // namespace

const char* nearest_word(std::string_view word, const std::vector<const char*>& candidates) {
    const char* nearest = nullptr;
    std::size_t nearest_distance = 0;
    for (const char* candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        const std::size_t longer = std::max(word.size(), std::string_view(candidate).size());
        // At most a third of the longer word may differ: with 5 letters 1 edit passes (3 <= 5) and
        // 2 do not (6 > 5). The strict comparison keeps the earlier candidate on a tie.
        if (3 * distance <= longer && (!nearest || distance < nearest_distance)) {
            nearest = candidate;
            nearest_distance = distance;
        }
    }
    return nearest;
}

}  // namespace kalvo_cli
