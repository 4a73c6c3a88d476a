/*
 * Turns step numbers into zero-padded file names and leaves message escaping to cli::oneLine.
 */
#include "runner.h"

#include <cstdio>

#include "app/options.h"

namespace headless {

int frameDigits(int last_step) {
    int digits = 1;
    // The limit is long long because for a ten-digit last_step it reaches 10000000000, beyond a
    // 32-bit int.
    for (long long limit = 10; limit <= last_step; limit *= 10) ++digits;
    return digits < 6 ? 6 : digits;
}

std::string frameName(int step, int digits, const std::string& extension) {
    char number[32];
    std::snprintf(number, sizeof number, "%0*d", digits, step);
    return "frame_" + std::string(number) + "." + extension;
}

std::string escaped(const std::string& text) { return cli::oneLine(text); }

}  // namespace headless
