// The window program's parts that need no window: the picture square and
// the mouse in it, the pacing rules, the options, the window's overlay rows
// and the PNG files.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef BRISEL_HAVE_PNG
#include <png.h>
#endif

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "app/viewer_input.h"
#include "sim/world.h"
#include "viewer/layout.h"
#include "viewer/options.h"
#include "viewer/pacing.h"
#include "image/png_file.h"
#include "legacy/default_world.h"

namespace {

TEST(PictureSquare, CentredSquareWithMarginsOnTheLongerSides) {
    struct Case {
        int w, h;
        int x, y, side;
    };
    const Case cases[] = {
        {500, 500, 0, 0, 500},   // the window at start: the whole window
        {800, 500, 150, 0, 500}, // wide: margins left and right
        {500, 800, 0, 150, 500}, // tall: margins below and above
        {801, 500, 150, 0, 500}, // the odd pixel goes to the right margin
        {0, 300, 0, 150, 0},     // zero width: an empty square, nothing drawn
        {300, 0, 150, 0, 0},
        {0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const layout::Viewport v = layout::pictureSquare(c.w, c.h);
        EXPECT_EQ(v.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(v.y, c.y) << c.w << "x" << c.h;
        EXPECT_EQ(v.side, c.side) << c.w << "x" << c.h;
    }
}

// GLUT reports the cursor y downwards from the window's top; the square's
// own corner is its top left, whatever the margins.
TEST(PictureSquare, CursorMapsToThePixelOfTheSquare) {
    struct Case {
        int w, h, x, y;
        int px, py;
    };
    const Case cases[] = {
        {500, 500, 10, 20, 10, 20},
        {800, 500, 150, 0, 0, 0},       // top left corner of the square
        {800, 500, 649, 499, 499, 499}, // bottom right corner
        {800, 500, 400, 250, 250, 250}, // the centre of the tank
        {500, 800, 250, 150, 250, 0},   // tall: the top margin is 150 pixels
        {500, 800, 250, 649, 250, 499},
        {800, 500, 20, 250, -130, 250}, // in the margin: outside the square
    };
    for (const Case& c : cases) {
        const layout::Viewport v = layout::pictureSquare(c.w, c.h);
        const layout::PicturePixel p = layout::toPicture(v, c.h, c.x, c.y);
        EXPECT_EQ(p.x, c.px) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
        EXPECT_EQ(p.y, c.py) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    }
}

constexpr double dt = brisel::dt;

// A machine as fast as one likes: asks every 0.1 ms whether a step is due
// and steps at once. In one second of wall time it takes one second of
// simulated time, never more.
TEST(Pacer, FastMachineKeepsToTheWallClockAndNeverRunsAhead) {
    pacing::Pacer pacer(dt);
    const double start = 100.0;
    pacer.start(start);
    EXPECT_FALSE(pacer.due(start));
    long steps = 0;
    for (double now = start; now <= start + 1.0; now += 1e-4) {
        if (!pacer.due(now)) continue;
        ++steps;
        EXPECT_LE(steps * dt, now - start + 1e-9) << "ahead at " << now - start << " s";
        pacer.stepped(now);
        EXPECT_FALSE(pacer.behind());
    }
    EXPECT_EQ(steps, static_cast<long>(std::floor(1.0 / dt + 1e-9)));
}

// A machine that needs 20 ms a step runs flat out, and once it is fast
// again it does not race to make up the lost time.
TEST(Pacer, SlowMachineRunsFlatOutAndKeepsNoDebt) {
    pacing::Pacer pacer(dt);
    double now = 0.0;
    pacer.start(now);
    int slow_steps = 0;
    while (now < 1.0) {
        now += 1e-4;
        if (!pacer.due(now)) continue;
        now += 0.02;  // the step itself
        pacer.stepped(now);
        ++slow_steps;
        EXPECT_TRUE(pacer.due(now)) << "a step behind should be due at once";
    }
    EXPECT_TRUE(pacer.behind());
    EXPECT_GE(slow_steps, 45);  // about 1 s / 20 ms: no waiting between steps
    const double fast_start = now;
    int fast_steps = 0;
    for (; now < fast_start + 0.3; now += 1e-4) {
        if (!pacer.due(now)) continue;
        pacer.stepped(now);
        ++fast_steps;
    }
    EXPECT_LE(fast_steps, static_cast<int>(0.3 / dt) + 1);
    EXPECT_GE(fast_steps, static_cast<int>(0.3 / dt) - 1);
    EXPECT_FALSE(pacer.behind());
}

TEST(Pacer, WaitIsTheTimeToTheNextStep) {
    pacing::Pacer pacer(dt);
    pacer.start(5.0);
    EXPECT_NEAR(pacer.wait(5.0), dt, 1e-12);
    EXPECT_NEAR(pacer.wait(5.0 + dt / 2), dt / 2, 1e-12);
    EXPECT_EQ(pacer.wait(5.0 + 2 * dt), 0.0);
}

TEST(StepRate, CountsStepsOverItsWindow) {
    pacing::StepRate rate(0.5);
    rate.restart(0.0);
    EXPECT_EQ(rate.perSecond(), 0.0);
    for (int k = 1; k <= 600; ++k) rate.stepped(k * 1e-3);
    EXPECT_NEAR(rate.perSecond(), 1000.0, 1.0);
    rate.clear();
    EXPECT_EQ(rate.perSecond(), 0.0);
}

// The reading is there from the first step after a start, not only once a
// whole window of time has passed.
TEST(StepRate, ReadsFromTheFirstStep) {
    pacing::StepRate rate(0.5);
    rate.restart(10.0);
    EXPECT_FALSE(rate.known());
    rate.stepped(10.002);
    EXPECT_TRUE(rate.known());
    EXPECT_NEAR(rate.perSecond(), 500.0, 1e-6);
    rate.stepped(10.004);
    EXPECT_NEAR(rate.perSecond(), 500.0, 1e-6);
}

// Resumed after a pause, the window steps at another speed: the reading is
// the new speed from the first steps on, without the old one or the pause.
TEST(StepRate, AfterAResumeReadsTheNewSpeedAtOnce) {
    pacing::StepRate rate(0.5);
    rate.restart(0.0);
    for (int k = 1; k <= 2000; ++k) rate.stepped(k * 1e-3);  // 1000 steps/s for 2 s
    EXPECT_NEAR(rate.perSecond(), 1000.0, 1.0);
    rate.restart(60.0);  // paused for nearly a minute
    for (int k = 1; k <= 3; ++k) rate.stepped(60.0 + k * 0.01);  // 100 steps/s
    EXPECT_NEAR(rate.perSecond(), 100.0, 1e-6);
}

// Without a restart, a change of speed shows once a window of time has
// passed at the new speed; until then the reading lies between the two.
TEST(StepRate, SlidesOverTheLastSpan) {
    pacing::StepRate rate(0.5);
    rate.restart(0.0);
    double now = 0.0;
    for (int k = 0; k < 1000; ++k) rate.stepped(now += 1e-3);  // 1000 steps/s
    for (int k = 0; k < 10; ++k) rate.stepped(now += 0.01);    // 0.1 s at 100 steps/s
    EXPECT_LT(rate.perSecond(), 1000.0);
    EXPECT_GT(rate.perSecond(), 100.0);
    for (int k = 0; k < 50; ++k) rate.stepped(now += 0.01);  // 0.6 s at 100 steps/s
    EXPECT_NEAR(rate.perSecond(), 100.0, 2.0);
}

viewer::ParseResult parse(std::vector<const char*> args) {
    args.insert(args.begin(), "brisel");
    return viewer::parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(ViewerOptions, FlagsAndGlutArguments) {
    struct Case {
        std::vector<const char*> args;
        bool realtime, paused;
        std::vector<std::string> glut;
    };
    const Case cases[] = {
        {{}, false, false, {"brisel"}},
        {{"--realtime"}, true, false, {"brisel"}},
        {{"--paused"}, false, true, {"brisel"}},
        {{"--paused", "--realtime"}, true, true, {"brisel"}},
        {{"-display", ":3", "--paused", "-sync"}, false, true, {"brisel", "-display", ":3", "-sync"}},
        {{"-geometry", "800x500+0+0", "--realtime"}, true, false, {"brisel", "-geometry", "800x500+0+0"}},
    };
    for (const Case& c : cases) {
        const viewer::ParseResult r = parse(c.args);
        EXPECT_FALSE(r.exit) << r.message;
        EXPECT_EQ(r.options.realtime, c.realtime);
        EXPECT_EQ(r.options.paused, c.paused);
        EXPECT_EQ(r.glut_arguments, c.glut);
    }
}

// The simulation's own options: grid, scene, surface and the compared
// switch, as given.
TEST(ViewerOptions, SimulationOptions) {
    viewer::ParseResult r = parse({"--grid", "80", "--scene", "drop", "--surface", "mass", "--compare", "correction"});
    ASSERT_FALSE(r.exit) << r.message;
    EXPECT_EQ(r.options.simulation.grid, 80);
    EXPECT_EQ(r.options.simulation.scene, "drop");
    EXPECT_TRUE(r.options.simulation.mass_surface);
    EXPECT_EQ(r.options.compare, "correction");
    r = parse({"--splitting", "off", "--pressure", "multigrid"});
    ASSERT_FALSE(r.exit) << r.message;
    EXPECT_EQ(r.options.simulation.splitting, cli::Switch::off);
    EXPECT_EQ(r.options.simulation.pressure, "multigrid");
    r = parse({});
    EXPECT_EQ(r.options.simulation.grid, 40);
    EXPECT_EQ(r.options.simulation.scene, "dam-break");
    EXPECT_FALSE(r.options.simulation.mass_surface);
    EXPECT_EQ(r.options.simulation.splitting, cli::Switch::keep);
    EXPECT_EQ(r.options.compare, "");
}

TEST(ViewerOptions, BadOptionsGiveOneLineNamingThemAndStatusTwo) {
    struct Case {
        std::vector<const char*> args;
        const char* named;
    };
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--paused", "extra"}, "extra"},
        {{"--realtime=sometimes"}, "realtime"},
        {{"--grid", "300"}, "--grid"},
        {{"--grid", "+40"}, "--grid"},
        {{"--grid", "4e1"}, "--grid"},
        {{"--grid"}, "--grid"},
        {{"--surface", "thick"}, "--surface"},
        {{"--compare", "gravity"}, "--compare"},
    };
    for (const Case& c : cases) {
        const viewer::ParseResult r = parse(c.args);
        EXPECT_TRUE(r.exit);
        EXPECT_EQ(r.exit_status, 2) << c.named;
        EXPECT_NE(r.message.find(c.named), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
    }
}

TEST(ViewerOptions, HelpListsTheOptionsAndExitsWithZero) {
    const viewer::ParseResult r = parse({"--help"});
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.message.find("--realtime"), std::string::npos);
    EXPECT_NE(r.message.find("--paused"), std::string::npos);
}

// The help gives each switch the default a new world starts with.
TEST(ViewerOptions, HelpGivesTheSwitchesDefaultsOfANewWorld) {
    const brisel::World w(40);
    const std::string help = parse({"--help"}).message;
    const struct {
        const char* option;
        int value;
    } switches[] = {{"--splitting", w.splitting},
                    {"--correction", w.correction},
                    {"--jittered", w.jittered},
                    {"--stuck-reposition", w.stuck_reposition}};
    for (const auto& s : switches) {
        const std::size_t at = help.find(s.option);
        ASSERT_NE(at, std::string::npos) << s.option;
        const std::size_t given = help.find("(default ", at);
        ASSERT_NE(given, std::string::npos) << s.option;
        const std::size_t end = help.find(')', given);
        EXPECT_EQ(help.substr(given, end + 1 - given), s.value != 0 ? "(default on)" : "(default off)")
            << s.option << "\n"
            << help;
    }
}

TEST(WindowRows, KeysWithTheirStateAndTheStatistics) {
    flip2d::WindowStatus s;
    s.step = 123;
    s.steps_per_second = 999.6;
    s.rate_known = true;
    s.particles = 905;
    s.seeded = 12;
    s.mass = 660.0;
    EXPECT_EQ(flip2d::windowRow(0, s), "Push \"space\" to pause and resume ( current: Running ).");
    EXPECT_EQ(flip2d::windowRow(1, s), "Push \"n\" to advance one step while paused.");
    EXPECT_EQ(flip2d::windowRow(2, s), "Push \"t\" to toggle real-time pacing ( current: Disabled ).");
    EXPECT_EQ(flip2d::windowRow(3, s), "Push \"f\" to save the picture as PNG.");
    EXPECT_EQ(flip2d::windowRow(4, s), flip2d::quit_key == 27 ? "Push \"Esc\" to quit." : "Push \"e\" to quit.");
    // 123 steps of dt = 0.006 s are 0.738 s.
    EXPECT_EQ(flip2d::windowRow(5, s),
              "Step 123   time 0.738 s   1000 steps/s   particles 905   seeded 12   mass 660.000");
    // A fine grid's defaults: a limit of one cell per substep, the volume correction on.
    flip2d::WindowStatus fine = s;
    fine.substeps = 3;
    fine.cfl = 1.0;
    fine.volume_correction = true;
    fine.scene = "drop";
    fine.grid = 128;
    EXPECT_EQ(flip2d::windowRow(7, fine),
              "Scene: drop ( grid 128, substeps 3, cfl 1, volume correction on ).");
    s.scene = "dam-break";
    EXPECT_EQ(flip2d::windowRow(7, s), "Scene: dam-break ( grid 40, substeps 1, no cfl, volume correction off ).");
    s.rate_known = false;  // just started or resumed
    EXPECT_EQ(flip2d::windowRow(5, s), "Step 123   time 0.738 s   -- steps/s   particles 905   seeded 12   mass 660.000");
    s.paused = true;
    s.realtime = true;
    EXPECT_EQ(flip2d::windowRow(5, s), "Step 123   time 0.738 s   paused   particles 905   seeded 12   mass 660.000");
    // The simulated time counts the world's step length.
    s.step_time = 0.01;
    EXPECT_EQ(flip2d::windowRow(5, s), "Step 123   time 1.230 s   paused   particles 905   seeded 12   mass 660.000");
    EXPECT_EQ(flip2d::windowRow(0, s), "Push \"space\" to pause and resume ( current: Paused ).");
    EXPECT_EQ(flip2d::windowRow(2, s), "Push \"t\" to toggle real-time pacing ( current: Enabled ).");
    s.behind = true;
    EXPECT_EQ(flip2d::windowRow(2, s), "Push \"t\" to toggle real-time pacing ( current: Enabled, behind ).");
    EXPECT_EQ(flip2d::windowRow(8, s), "Push \"x\" to export the step, \"v\" to record a video ( current: Stopped ).");
    s.recording = true;
    EXPECT_EQ(flip2d::windowRow(8, s),
              "Push \"x\" to export the step, \"v\" to record a video ( current: Recording ).");
    EXPECT_TRUE(flip2d::windowRow(flip2d::window_rows, s).empty());
}

TEST(PngFile, NamedByTheStep) {
    EXPECT_EQ(png_file::nameForStep(0), "brisel_000000.png");
    EXPECT_EQ(png_file::nameForStep(123), "brisel_000123.png");
    EXPECT_EQ(png_file::nameForStep(1234567), "brisel_1234567.png");
}

#ifdef BRISEL_HAVE_PNG

std::string scratchFile(const char* name) {
    const std::filesystem::path dir = std::filesystem::path(BRISEL_TEST_TMPDIR) / "viewer";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// What libpng's own reader makes of file `path`: its size and RGB bytes,
// rows from the top.
struct ReadBack {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
};
ReadBack readPng(const std::string& path) {
    ReadBack back;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return back;
    image.format = PNG_FORMAT_RGB;
    back.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, back.rgb.data(), 0, nullptr)) return {};
    back.width = image.width;
    back.height = image.height;
    return back;
}

std::vector<unsigned char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 3 x 2 picture with a different colour in every pixel, rows from the top.
const std::vector<unsigned char> picture_3x2 = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};

// The same picture in every layout the writer takes (the window's RGB
// read-back and the off-screen renderer's RGBA one, rows from the top or
// from the bottom) comes back from libpng's reader as it is, upright, the
// fourth bytes left out, and makes the very same file.
TEST(PngFile, EveryLayoutWritesTheSamePicture) {
    struct Layout {
        const char* name;
        int channels;
        png_file::Rows rows;
    };
    const Layout layouts[] = {{"rgb_top_down", 3, png_file::Rows::top_down},
                              {"rgb_bottom_up", 3, png_file::Rows::bottom_up},
                              {"rgba_top_down", 4, png_file::Rows::top_down},
                              {"rgba_bottom_up", 4, png_file::Rows::bottom_up}};
    std::vector<unsigned char> first_file;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<unsigned char> pixels;
        for (int row = 0; row < 2; ++row) {
            const int from = layout.rows == png_file::Rows::bottom_up ? 1 - row : row;
            for (int x = 0; x < 3; ++x) {
                const unsigned char* rgb = &picture_3x2[(from * 3 + x) * 3];
                pixels.insert(pixels.end(), rgb, rgb + 3);
                if (layout.channels == 4) pixels.push_back(static_cast<unsigned char>(200 + x));
            }
        }
        const std::string path = scratchFile((std::string(layout.name) + ".png").c_str());
        std::string error;
        ASSERT_TRUE(png_file::write(path, pixels, 3, 2, layout.channels, layout.rows, error)) << error;
        const ReadBack back = readPng(path);
        EXPECT_EQ(back.width, 3u);
        EXPECT_EQ(back.height, 2u);
        EXPECT_EQ(back.rgb, picture_3x2);
        const std::vector<unsigned char> bytes = fileBytes(path);
        if (first_file.empty())
            first_file = bytes;
        else
            EXPECT_EQ(bytes, first_file);
        std::remove(path.c_str());
    }
}

TEST(PngFile, FailuresSayWhyAndLeaveNoFile) {
    const std::vector<unsigned char> pixel = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(png_file::write("/nonexistent-folder/brisel_000001.png", pixel, 1, 1, 3, png_file::Rows::top_down,
                                 error));
    EXPECT_FALSE(error.empty());
    // A zero-size window, pixels that are not the picture's size, a pixel
    // layout the writer does not know.
    struct Bad {
        const char* what;
        std::vector<unsigned char> pixels;
        int width, height, channels;
    };
    const Bad cases[] = {{"zero size", {}, 0, 0, 3},
                         {"too few bytes", pixel, 2, 1, 3},
                         {"RGB bytes as RGBA", pixel, 1, 1, 4},
                         {"two channels", {1, 2}, 1, 1, 2}};
    const std::string path = scratchFile("bad.png");
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.what);
        error.clear();
        EXPECT_FALSE(png_file::write(path, bad.pixels, bad.width, bad.height, bad.channels, png_file::Rows::top_down,
                                     error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A failure once the file is open (the disc full) takes the part written
// away, but never removes what is not a regular file.
TEST(PngFile, AFullDiscLeavesTheDeviceAlone) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::string error;
    EXPECT_FALSE(png_file::write("/dev/full", picture_3x2, 3, 2, 3, png_file::Rows::top_down, error));
    EXPECT_EQ(error, std::strerror(ENOSPC));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

#endif

}  // namespace
