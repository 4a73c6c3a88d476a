#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner.h"

namespace {

// The loop reaches the largest allowed count without its counter passing
// it (signed overflow, which the sanitizer build reports), calls every step
// once in order, and stops where the body asks.
TEST(HeadlessRunner, StepLoopCoversItsRangeUpToTheLargestCount) {
    struct Case {
        int first, last, stop_at;  // stop_at: the body returns false there (0: never)
        std::vector<int> called;
        int returned;
    };
    const std::vector<Case> cases = {
        {INT_MAX - 2, INT_MAX, 0, {INT_MAX - 2, INT_MAX - 1, INT_MAX}, INT_MAX},
        {INT_MAX, INT_MAX, 0, {INT_MAX}, INT_MAX},
        {1, 3, 0, {1, 2, 3}, 3},
        {1, 0, 0, {}, 0},  // --steps 0: no step
        {1, 5, 2, {1, 2}, 2},
        {INT_MAX - 1, INT_MAX, INT_MAX - 1, {INT_MAX - 1}, INT_MAX - 1},
    };
    for (const Case& c : cases) {
        std::vector<int> called;
        const int returned = headless::runSteps(c.first, c.last, [&](int step) {
            called.push_back(step);
            return step != c.stop_at;
        });
        EXPECT_EQ(called, c.called) << c.first << ".." << c.last;
        EXPECT_EQ(returned, c.returned) << c.first << ".." << c.last;
    }
}

TEST(HeadlessRunner, RowsAreDueOnEveryKthAndTheLastStep) {
    EXPECT_TRUE(headless::rowDue(100, 1000, 100));
    EXPECT_FALSE(headless::rowDue(101, 1000, 100));
    EXPECT_TRUE(headless::rowDue(1000, 1000, 300));
    EXPECT_TRUE(headless::rowDue(INT_MAX, INT_MAX, 100));
    EXPECT_FALSE(headless::rowDue(INT_MAX - 1, INT_MAX, 100));
}

// Names sort in step order for any run: padded to the digits of the run's
// largest step, never fewer than 6.
TEST(HeadlessRunner, FrameNamesSortInStepOrder) {
    EXPECT_EQ(headless::frameName(5, headless::frameDigits(1000), "bmp"), "frame_000005.bmp");
    const std::vector<std::pair<int, int>> digits = {
        {0, 6}, {9, 6}, {999999, 6}, {1000000, 7}, {9999999, 7}, {10000000, 8}, {INT_MAX, 10}};
    for (const auto& [last, expected] : digits) EXPECT_EQ(headless::frameDigits(last), expected) << last;
    for (const int last : {1000, 999999, 1000000, 123456789, INT_MAX}) {
        const int width = headless::frameDigits(last);
        std::vector<int> steps = {1, 9, 10, 99999, 100000, 999999, last};
        steps.erase(std::remove_if(steps.begin(), steps.end(), [&](int s) { return s > last; }), steps.end());
        std::sort(steps.begin(), steps.end());
        std::vector<std::string> names;
        for (const int s : steps) names.push_back(headless::frameName(s, width, "png"));
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "last step " << last;
        EXPECT_EQ(names.back().size(), std::string("frame_.png").size() + static_cast<std::size_t>(width));
    }
}

TEST(HeadlessRunner, MessagesEscapeEveryUnprintableByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain --steps 10", "plain --steps 10"},
        {"a\nb", "a\\nb"},
        {"tab\there\r", "tab\\there\\r"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"back\\slash", "back\\\\slash"},
        {"", ""},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(headless::escaped(raw), shown);
}

}  // namespace
