#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "progress.h"

// The line names the step, the rate and the time left in minutes and
// seconds; before any rate is known it names the step alone.
TEST(HeadlessProgress, LineShowsStepRateAndTimeLeft) {
    char line[160];
    headless::Progress::format(line, sizeof line, 250, 10000, 500.0);
    EXPECT_EQ(std::string(line), "step 250 of 10000, 500 steps/s, 0:20 left");
    headless::Progress::format(line, sizeof line, 1, 100000, 1.5);
    EXPECT_EQ(std::string(line), "step 1 of 100000, 2 steps/s, 1111:06 left");
    headless::Progress::format(line, sizeof line, 3, 7, 0.0);
    EXPECT_EQ(std::string(line), "step 3 of 7");
}

// Not a terminal (a file here, a pipe in a CSV pipeline): nothing at all.
TEST(HeadlessProgress, NothingWhenNotATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        headless::Progress progress(file, 3);
        for (int step = 1; step <= 3; ++step) progress.stepDone(step);
    }
    EXPECT_EQ(std::ftell(file), 0L);
    std::fclose(file);
}
