/*
 * Builds picture file names, which sort in step order when one width from frameDigits is used for
 * the whole run, and turns arbitrary bytes into one line of printable ASCII.
 */
#include "runner.h"

#include <cstdio>

namespace headless {

int frameDigits(int last_step) {
    int digits = 1;
    // limit is a long long because it passes INT_MAX for ten-digit steps. 1234567 gives 7 digits,
    // 500 gives the minimum of 6.
    for (long long limit = 10; limit <= last_step; limit *= 10) ++digits;
    return digits < 6 ? 6 : digits;
}

std::string frameName(int step, int digits, const std::string& extension) {
    char number[32];
    std::snprintf(number, sizeof number, "%0*d", digits, step);
    return "frame_" + std::string(number) + "." + extension;
}

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative, which would break the range test and the two-digit hex
        // code.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            out += code;
        }
    }
    return out;
}

}  // namespace headless
