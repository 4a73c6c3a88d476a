/*
 * Checks how the headless program's command line turns into an Options value, without running a
 * simulation. Accepted input goes through a small helper into the parser, and the tests then
 * compare the fields it filled. Rejected input must make the parser return false with a one-line
 * message that contains the offending option or argument. Limits are tested from both sides: the
 * largest or smallest accepted value in one test, the first one beyond it in the table of bad
 * cases. The last test leaves the parser out and searches the help text built from a given set of
 * defaults.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

using headless::Options;
using headless::Switch;

// Runs the parser over "brisel-headless" followed by args.
bool parse(std::vector<const char*> args, Options& options, std::string& error) {
    // The parser gets its arguments as main does, with the program's name in front. The vector is
    // a copy, so the insertion leaves the caller's list as it was.
    args.insert(args.begin(), "brisel-headless");
    // The size counts the program's name too. No null pointer follows the last argument, unlike in
    // main's argv, so the count alone marks the end.
    return headless::parseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(HeadlessOptions, NoArgumentsGiveTheDefaults) {
    Options options;
    std::string error;
    // A failed parse ends the test here and prints the parser's message, since the fields would
    // say nothing after it.
    ASSERT_TRUE(parse({}, options, error)) << error;
    EXPECT_EQ(options.steps, 1000);
    EXPECT_EQ(options.every, 100);
    // 0 can only mean that the option was absent: "--threads 0" is among the rejected cases below.
    EXPECT_EQ(options.threads, 0);
    // The switches have three states, so leaving one out (keep) can be told from an explicit off.
    EXPECT_EQ(options.simulation.splitting, Switch::keep);
    EXPECT_EQ(options.simulation.correction, Switch::keep);
    EXPECT_EQ(options.simulation.jittered, Switch::keep);
    EXPECT_EQ(options.simulation.stuck_reposition, Switch::keep);
    EXPECT_TRUE(options.drags.empty());
    EXPECT_TRUE(options.frames.empty());
    EXPECT_EQ(options.frame_every, 10);
    EXPECT_TRUE(options.simulation.pressure.empty());  // the grid's own choice
    EXPECT_EQ(options.frame_format, headless::FrameFormat::png);
    EXPECT_TRUE(options.export_folder.empty());
    EXPECT_EQ(options.export_every, 10);
    EXPECT_EQ(options.export_format, brisel::io::Format::vtk);
    EXPECT_TRUE(options.video.empty());
    EXPECT_EQ(options.video_fps, 30);
    EXPECT_FALSE(options.help);
}

TEST(HeadlessOptions, ExportAndVideoOptionsAreRead) {
    Options options;
    std::string error;
    // The ending of the video's name is accepted in capitals, while the format words must match
    // exactly ("VTK" is rejected below). 240 is the highest rate taken; 241 is a bad case.
    ASSERT_TRUE(parse({"--export", "out", "--export-every", "3", "--export-format", "ply", "--video", "run.GIF",
                       "--video-fps", "240", "--export-format", "csv"},
                      options, error))
        << error;
    EXPECT_EQ(options.export_folder, "out");
    EXPECT_EQ(options.export_every, 3);
    EXPECT_EQ(options.export_format, brisel::io::Format::csv);  // the last wins
    EXPECT_EQ(options.video, "run.GIF");
    EXPECT_EQ(options.video_fps, 240);
    // The same Options is parsed into again, so the rate must go from 240 to 1, the lowest
    // allowed. The dot in the folder's name must not disturb the check of the file's ending.
    ASSERT_TRUE(parse({"--video", "a.b/run.mp4", "--video-fps", "1"}, options, error)) << error;
    EXPECT_EQ(options.video_fps, 1);
}

TEST(HeadlessOptions, EveryOptionIsRead) {
    Options options;
    std::string error;
    // "--steps 0" has to be accepted here although 25 replaces it later, because one bad value
    // fails the whole parse.
    ASSERT_TRUE(parse({"--steps", "0", "--every", "7", "--threads", "3", "--splitting", "off", "--correction",
                       "on", "--jittered", "on", "--stuck-reposition", "off", "--drag", "12,0.25,0.5,-0.01,2e-2",
                       "--drag", "3,1,0,0,0", "--frames", "out", "--frame-every", "4", "--frame-format", "bmp",
                       "--steps", "25", "--pressure", "multigrid"},
                      options, error))
        << error;
    EXPECT_EQ(options.steps, 25);  // the last of a repeated option wins
    EXPECT_EQ(options.every, 7);
    EXPECT_EQ(options.threads, 3);
    EXPECT_EQ(options.simulation.splitting, Switch::off);
    EXPECT_EQ(options.simulation.correction, Switch::on);
    EXPECT_EQ(options.simulation.jittered, Switch::on);
    EXPECT_EQ(options.simulation.stuck_reposition, Switch::off);
    ASSERT_EQ(options.drags.size(), 2u);  // drags accumulate in the order given
    // Step 12 stays ahead of step 3: the drags are not sorted by step.
    EXPECT_EQ(options.drags[0].step, 12);
    EXPECT_FLOAT_EQ(options.drags[0].x, 0.25f);
    EXPECT_FLOAT_EQ(options.drags[0].y, 0.5f);
    EXPECT_FLOAT_EQ(options.drags[0].dx, -0.01f);
    // Coordinates may be written with an exponent, as 2e-2 here, but counts may not: "--steps 1e3"
    // is an error.
    EXPECT_FLOAT_EQ(options.drags[0].dy, 0.02f);
    EXPECT_EQ(options.drags[1].step, 3);
    EXPECT_EQ(options.frames, "out");
    EXPECT_EQ(options.frame_every, 4);
    EXPECT_EQ(options.simulation.pressure, "multigrid");
    EXPECT_EQ(options.frame_format, headless::FrameFormat::bmp);
}

TEST(HeadlessOptions, BadOptionsAndValuesAreNamedInTheMessage) {
    // Each row has one fault. For counts these are signs, fractions, exponents, spaces, trailing
    // letters and values past int: 2147483648 is one too many, and the 23-digit number does not
    // fit 64 bits either. For drags they are a step below 1, four or six numbers instead of five,
    // and values that are not finite floats. Other rows leave out a value, or give an option
    // without the one it depends on.
    struct Case {
        // Without the program's name, which parse() puts in front.
        std::vector<const char*> args;
        const char* named;  // must appear in the message
    } cases[] = {
        {{"--steps", "-1"}, "--steps"},
        {{"--steps", "1.5"}, "--steps"},
        {{"--steps", "1e3"}, "--steps"},
        {{"--steps", "+5"}, "--steps"},
        {{"--steps", ""}, "--steps"},
        {{"--steps", "12abc"}, "--steps"},
        {{"--steps", "2147483648"}, "--steps"},
        {{"--steps", "99999999999999999999999"}, "--steps"},
        {{"--steps"}, "--steps"},
        {{"--every", "0"}, "--every"},
        {{"--every", "x"}, "--every"},
        {{"--threads", "0"}, "--threads"},
        {{"--threads", " 2"}, "--threads"},
        {{"--splitting", "yes"}, "--splitting"},
        {{"--correction", "ON"}, "--correction"},
        {{"--jittered", "1"}, "--jittered"},
        {{"--stuck-reposition", ""}, "--stuck-reposition"},
        {{"--stuck-reposition"}, "--stuck-reposition"},
        {{"--drag", "0,0.5,0.5,0.1,0"}, "--drag"},
        {{"--drag", "1.5,0.5,0.5,0.1,0"}, "--drag"},
        {{"--drag", "1,0.5,0.5,0.1"}, "--drag"},
        {{"--drag", "1,0.5,0.5,0.1,0,9"}, "--drag"},
        {{"--drag", "1,0.5,0.5,0.1,"}, "--drag"},
        {{"--drag", "1,0.5,x,0.1,0"}, "--drag"},
        {{"--drag", "1,0.5,nan,0.1,0"}, "--drag"},
        {{"--drag", "1,inf,0.5,0.1,0"}, "--drag"},
        {{"--drag", "1,0.5,0.5,1e39,0"}, "--drag"},  // beyond the float range
        {{"--frames", ""}, "--frames"},
        {{"--pressure", "mg"}, "--pressure"},
        {{"--pressure", ""}, "--pressure"},
        {{"--pressure"}, "--pressure"},
        {{"--frame-every", "0", "--frames", "out"}, "--frame-every"},
        {{"--frame-every", "5"}, "--frame-every"},  // without --frames it would do nothing
        {{"--frame-format", "gif", "--frames", "out"}, "--frame-format"},
        {{"--frame-format", "PNG", "--frames", "out"}, "--frame-format"},
        {{"--frames", "out", "--frame-format"}, "--frame-format"},
        {{"--frame-format", "bmp"}, "--frame-format"},
        {{"--export", ""}, "--export"},
        {{"--export"}, "--export"},
        {{"--export-every", "0", "--export", "out"}, "--export-every"},
        {{"--export-every", "2.5", "--export", "out"}, "--export-every"},
        {{"--export-every", "5"}, "--export-every"},  // without --export it would do nothing
        {{"--export-format", "vtu", "--export", "out"}, "--export-format"},
        {{"--export-format", "VTK", "--export", "out"}, "--export-format"},
        {{"--export-format", "csv"}, "--export-format"},
        {{"--video", "run.avi"}, "--video"},
        {{"--video", "run"}, "--video"},
        {{"--video", "run.mp4/"}, "--video"},
        {{"--video", ""}, "--video"},
        {{"--video", "run.mp4", "--video-fps", "0"}, "--video-fps"},
        {{"--video", "run.mp4", "--video-fps", "241"}, "--video-fps"},
        {{"--video", "run.mp4", "--video-fps", "29.97"}, "--video-fps"},
        {{"--video-fps", "25"}, "--video-fps"},
        {{"--step", "5"}, "--step"},
        {{"-h"}, "-h"},
        {{"extra"}, "extra"},
    };
    for (const Case& c : cases) {
        // Fresh for every row, so nothing left by one failed parse can affect the next.
        Options options;
        std::string error;
        std::string shown;
        // The quotes make empty values and leading spaces visible in a failure, as in '--threads'
        // ' 2'.
        for (const char* a : c.args) shown += std::string(" '") + a + "'";
        EXPECT_FALSE(parse(c.args, options, error)) << shown;
        EXPECT_NE(error.find(c.named), std::string::npos) << shown << " gave: " << error;
        // The message must stay on a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << shown;
    }
}

TEST(HeadlessOptions, LimitsOfTheCounts) {
    Options options;
    std::string error;
    // 2147483647 is the largest int. The three ones are the smallest values allowed, as 0 is
    // rejected for each of them.
    ASSERT_TRUE(parse({"--steps", "2147483647", "--every", "1", "--threads", "1", "--drag", "1,0,0,0,0"}, options,
                      error))
        << error;
    EXPECT_EQ(options.steps, 2147483647);
    EXPECT_EQ(options.every, 1);
    EXPECT_EQ(options.threads, 1);
}

// Every finite number is a coordinate, also those below the smallest
// normal float (about 1.2e-38), which strtof reports as out of range.
TEST(HeadlessOptions, DragTakesEveryFiniteNumber) {
    struct Case {
        const char* text;
        // The float nearest to the text. 1e-50 lies below half the smallest subnormal (about
        // 1.4e-45), so it rounds to 0 and is still accepted.
        float value;
    } cases[] = {
        {"1e-38", 1e-38f}, {"1e-40", 1e-40f}, {"-1.4e-45", -1.4e-45f}, {"1e-50", 0.0f},
        {"1.17549435e-38", 1.17549435e-38f}, {"3.4e38", 3.4e38f}, {"-0", -0.0f},
    };
    for (const Case& c : cases) {
        Options options;
        std::string error;
        // The text fills both dx and dy, for example "3,0.5,0.25,1e-40,1e-40", so it is read once
        // before a comma and once at the end of the string.
        const std::string drag = std::string("3,0.5,0.25,") + c.text + "," + c.text;
        ASSERT_TRUE(parse({"--drag", drag.c_str()}, options, error)) << c.text << ": " << error;
        ASSERT_EQ(options.drags.size(), 1u);
        // Compared exactly: EXPECT_FLOAT_EQ allows 4 units in the last place, and would take 0 for
        // 1.4e-45, which is one unit away.
        EXPECT_EQ(options.drags[0].dx, c.value) << c.text;
        EXPECT_EQ(options.drags[0].dy, c.value) << c.text;
        // -0.0f == 0.0f holds, so only the sign bit shows that "-0" kept its sign.
        EXPECT_EQ(std::signbit(options.drags[0].dx), std::signbit(c.value)) << c.text;
        EXPECT_EQ(options.drags[0].y, 0.25f);
    }
}

TEST(HeadlessOptions, HelpIsSeenAmongOtherOptions) {
    Options options;
    std::string error;
    // Asking for help is a successful parse that sets a flag; the caller has to look at it.
    ASSERT_TRUE(parse({"--steps", "5", "--help"}, options, error)) << error;
    EXPECT_TRUE(options.help);
    // A bad value is still an error, even next to --help.
    EXPECT_FALSE(parse({"--help", "--steps", "x"}, options, error));
}

TEST(HeadlessOptions, HelpShowsTheDefaultsItIsGiven) {
    headless::Defaults defaults;
    defaults.splitting = false;
    defaults.jittered = true;
    defaults.pictures = false;
    const std::string text = headless::usage(defaults);
    // The spacing is part of the match, so realigning the help's columns means changing this
    // string too.
    EXPECT_NE(text.find("--splitting on|off     sheet seeding (default off)"), std::string::npos);
    // The search names no switch: any one that defaults to on satisfies it, and jittered was set
    // so above.
    EXPECT_NE(text.find("(default on)"), std::string::npos);
    EXPECT_NE(text.find("overlay text"), std::string::npos);
    EXPECT_NE(text.find("no picture support"), std::string::npos);
    defaults.pictures = true;
    // Only pictures has changed since the text above, so the note must depend on that field.
    EXPECT_EQ(headless::usage(defaults).find("no picture support"), std::string::npos);
}

}  // namespace
