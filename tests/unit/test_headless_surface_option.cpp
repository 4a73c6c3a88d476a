/*
 * Feeds hand-written argument lists to the headless option parser and checks that --surface sets
 * mass_surface, or fails with a one-line error.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

// args is a copy, so putting the program name in front as argv[0] leaves the caller's list
// unchanged.
bool parse(std::vector<const char*> args, headless::Options& options, std::string& error) {
    args.insert(args.begin(), "brisel-headless");
    return headless::parseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(HeadlessSurfaceOption, ClassicUnlessMassIsAsked) {
    struct Case {
        std::vector<const char*> args;
        bool mass;
    };
    // The last --surface wins: mass followed by classic gives false.
    const Case cases[] = {{{}, false},
                          {{"--surface", "mass"}, true},
                          {{"--surface", "classic"}, false},
                          {{"--surface", "mass", "--surface", "classic"}, false},
                          {{"--steps", "5", "--surface", "mass", "--every", "2"}, true}};
    for (const Case& c : cases) {
        headless::Options options;
        std::string error;
        ASSERT_TRUE(parse(c.args, options, error)) << error;
        EXPECT_EQ(options.simulation.mass_surface, c.mass);
    }
}

TEST(HeadlessSurfaceOption, BadValuesAreNamedInTheMessage) {
    // The first element names its type because nested braces alone cannot be deduced.
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"--surface"}, {"--surface", "Mass"}, {"--surface", ""}, {"--surface", "mass2"}}) {
        headless::Options options;
        std::string error;
        EXPECT_FALSE(parse(args, options, error));
        // rfind from position 0 matches only a prefix, so the message must begin with the option.
        EXPECT_EQ(error.rfind("--surface", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

}  // namespace
