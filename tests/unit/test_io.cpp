// Exports and videos: the frame clock, file names and times, the values an
// export derives from the world (cell-centre velocity, the outline), and
// the collection an exporter keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/export.h"
#include "io/snapshot.h"
#include "io/video.h"
#include "sim/alloc2d.h"
#include "sim/flip2d.h"
#include "sim/world.h"
#include "surface/implicit.h"

namespace {

namespace fs = std::filesystem;
using namespace brisel;

fs::path scratch(const char* name) {
    const fs::path dir = fs::path(BRISEL_TEST_TMPDIR) / "io" / name;
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    return dir;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Frame k shows the step nearest to k / fps s at the step's time, half-way
// rounding up; a clock asked step by step hands out each frame once.
TEST(FrameClock, StepsNearestToEachFrame) {
    struct Case {
        int fps;
        double step;                   // seconds
        std::vector<long long> steps;  // of frames 0, 1, 2, ...
    } cases[] = {
        {30, 0.006, {0, 6, 11, 17, 22, 28, 33, 39, 44, 50}},
        {1, 0.006, {0, 167, 333, 500}},
        {166, 0.006, {0, 1, 2, 3, 4, 5}},
        {200, 0.006, {0, 1, 2, 3, 3, 4, 5, 6, 7}},  // 2.5 rounds up; some steps fill two frames
        {30, 0.004, {0, 8, 17, 25, 33, 42}},
        {25, 0.02, {0, 2, 4, 6}},
        {30, 1.0 / 3.0, {0, 0, 0, 0, 0, 1, 1}},  // no short decimal: rounded in floating point
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.step) + " s");
        const io::StepTime time(c.step);
        for (std::size_t k = 0; k < c.steps.size(); ++k)
            EXPECT_EQ(time.nearestStep(static_cast<long long>(k), c.fps), c.steps[k]) << k;
        if (c.step == 1.0 / 3.0) continue;  // steps repeat from the start
        io::FrameClock clock(c.fps, time);
        std::vector<long long> shown;
        for (long long step = 0; step <= c.steps.back(); ++step)
            for (int due = clock.due(step); due > 0; --due) shown.push_back(step);
        EXPECT_EQ(shown, c.steps);
        EXPECT_EQ(clock.frames(), static_cast<long long>(c.steps.size()));
    }
    // A step skipped (a long step of the window) gives its frame late,
    // never drops it.
    io::FrameClock clock(30);
    EXPECT_EQ(clock.due(0), 1);
    EXPECT_EQ(clock.due(12), 2);
    EXPECT_EQ(clock.due(12), 0);
}

TEST(VideoFiles, KindFromTheExtension) {
    struct Case {
        const char* name;
        bool ok;
        io::VideoKind kind;
    } cases[] = {
        {"run.mp4", true, io::VideoKind::mp4},
        {"RUN.MP4", true, io::VideoKind::mp4},
        {"a/b.c/run.gif", true, io::VideoKind::gif},
        {"-y.Gif", true, io::VideoKind::gif},
        {"run.avi", false, {}},
        {"run", false, {}},
        {"run.", false, {}},
        {"run.mp4/", false, {}},
        {"a.mp4/run", false, {}},
        {".mp4", false, {}},
        {"dir/.gif", false, {}},
        {"run.mp4.part", false, {}},
    };
    for (const Case& c : cases) {
        io::VideoKind kind{};
        EXPECT_EQ(io::videoKindOf(c.name, kind), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(kind, c.kind) << c.name;
        }
    }
}

TEST(VideoFiles, RefusedBeforeFfmpegStarts) {
    io::VideoWriter video;
    std::string error;
    EXPECT_FALSE(video.open("run.avi", 500, 500, 3, true, 30, error));
    EXPECT_NE(error.find(".mp4 or .gif"), std::string::npos) << error;
    // H.264 frames have an even size.
    EXPECT_FALSE(video.open("run.mp4", 501, 500, 3, true, 30, error));
    EXPECT_NE(error.find("even"), std::string::npos) << error;
    EXPECT_FALSE(video.isOpen());
    EXPECT_FALSE(video.frame(nullptr, error));
}

TEST(ExportNames, StepsAndTimes) {
    EXPECT_EQ(io::stepFileName("particles", 0, "vtp"), "particles_000000.vtp");
    EXPECT_EQ(io::stepFileName("grid", 123, "vti"), "grid_000123.vti");
    EXPECT_EQ(io::stepFileName("brisel", 1234567, "mp4"), "brisel_1234567.mp4");
    // A step's time is its number times the step's shortest decimal,
    // exactly; the default step is 0.006 s.
    struct Time {
        double step;
        long long number;
        const char* text;
    } times[] = {{0.006, 0, "0"},    {0.006, 1, "0.006"},    {0.006, 10, "0.06"},       {0.006, 17, "0.102"},
                 {0.006, 1000, "6"}, {0.006, 1234, "7.404"}, {0.006, 2000000, "12000"}, {0.004, 25, "0.1"},
                 {0.0125, 8, "0.1"}, {0.1, 3, "0.3"},        {2.5, 3, "7.5"},           {1e-5, 123, "0.00123"}};
    for (const Time& t : times) {
        const io::StepTime time(t.step);
        EXPECT_EQ(time.text(t.number), t.text) << t.step << " x " << t.number;
        EXPECT_EQ(time.seconds(t.number), std::stod(t.text)) << t.step << " x " << t.number;
    }
    EXPECT_EQ(io::StepTime().text(10), "0.06");
}

// Each component of the centre's velocity is the mean of the two faces
// across it: x from the left and right x-faces, y from the lower and upper
// y-faces.
TEST(ExportSnapshot, CellVelocityIsTheMeanOfItsFaces) {
    const int n = 3;
    float*** u = new float**[2];
    u[0] = alloc2D<float>(n + 1);
    u[1] = alloc2D<float>(n + 1);
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            u[0][i][j] = static_cast<float>(10 * i + j);      // x-face at x = i, row j
            u[1][i][j] = static_cast<float>(-(100 * j + i));  // y-face at y = j, column i
        }
    float v[2];
    io::cellVelocity(u, 1, 2, v);
    EXPECT_EQ(v[0], (12.0f + 22.0f) / 2);
    EXPECT_EQ(v[1], -(201.0f + 301.0f) / 2);
    io::cellVelocity(u, 0, 0, v);
    EXPECT_EQ(v[0], 5.0f);
    EXPECT_EQ(v[1], -50.0f);
    free2D(u[0]);
    free2D(u[1]);
    delete[] u;
}

// The outline pieces of one square, from the polygon the drawing fills.
TEST(ExportSnapshot, BoundaryOfOneSquare) {
    float** SL = alloc2D<float>(2);
    struct Case {
        const char* name;
        float phi[4];                              // corners (0,0), (1,0), (1,1), (0,1) of the square
        std::vector<std::vector<float>> segments;  // x0, y0, x1, y1
    } cases[] = {
        {"one corner inside", {-1, 3, 5, 1}, {{0.375f, 0.25f, 0.25f, 0.5f}}},
        {"all inside", {-1, -1, -1, -1}, {}},
        {"all outside", {1, 2, 3, 4}, {}},
        {"zero corners have no crossing", {-1, 0, 1, 1}, {}},
        {"saddle, first and third inside", {-1, 1, -1, 1}, {{0.5f, 0.25f, 0.75f, 0.5f}, {0.5f, 0.75f, 0.25f, 0.5f}}},
        {"saddle, second and fourth inside", {1, -1, 1, -1}, {{0.75f, 0.5f, 0.5f, 0.75f}, {0.25f, 0.5f, 0.5f, 0.25f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SL[0][0] = c.phi[0];
        SL[1][0] = c.phi[1];
        SL[1][1] = c.phi[2];
        SL[0][1] = c.phi[3];
        float out[2][2][2];
        const int count = implicit::squareBoundary(SL, 2, 0, 0, out);
        ASSERT_EQ(count, static_cast<int>(c.segments.size()));
        for (int s = 0; s < count; ++s) {
            const std::vector<float> got = {out[s][0][0], out[s][0][1], out[s][1][0], out[s][1][1]};
            EXPECT_EQ(got, c.segments[s]) << s;
        }
    }
    free2D(SL);
}

// One liquid sample in an empty grid: the four squares around it give a
// closed diamond, each corner the end of two segments.
TEST(ExportSnapshot, BoundaryAroundOneSampleIsClosed) {
    const int n = 40;
    float** SL = alloc2D<float>(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) SL[i][j] = i == 10 && j == 20 ? -1.0f : 1.0f;
    std::vector<float> segments;
    io::gatherBoundary(SL, n, segments);
    ASSERT_EQ(segments.size(), 16u);
    const float h = 1.0f / n, x = 10.5f * h, y = 20.5f * h;
    const std::vector<std::pair<float, float>> corners = {
        {x - h / 2, y}, {x + h / 2, y}, {x, y - h / 2}, {x, y + h / 2}};
    for (const auto& corner : corners) {
        int ends = 0;
        for (std::size_t k = 0; k < segments.size(); k += 2)
            if (std::abs(segments[k] - corner.first) < 1e-7f && std::abs(segments[k + 1] - corner.second) < 1e-7f)
                ++ends;
        EXPECT_EQ(ends, 2) << corner.first << ", " << corner.second;
    }
    free2D(SL);
}

TEST(ExportFolder, MadeWhenMissingRefusedWhenNotAFolder) {
    const fs::path base = scratch("folders");
    std::string error;
    EXPECT_TRUE(io::prepareFolder((base / "a" / "b").string(), error)) << error;
    EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(base / "a" / "b"));  // the probe file is gone
    EXPECT_TRUE(io::prepareFolder((base / "a" / "b").string(), error)) << error;
    std::ofstream(base / "file") << "x";
    for (const fs::path& bad : {base / "file", base / "file" / "below"}) {
        EXPECT_FALSE(io::prepareFolder(bad.string(), error)) << bad;
        EXPECT_NE(error.find(bad.string()), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// The collection lists each step once, in step order, whatever order the
// steps come in (a window reset counts from 0 again); the particle formats
// write one file a step and no collection.
TEST(Exporter, CollectionListsEveryStepOnce) {
    World world(16);
    flip2d::init(world);
    const fs::path folder = scratch("collection");
    fs::create_directories(folder);
    io::Exporter exporter(folder.string(), io::Format::vtk);
    std::string error;
    for (long long step : {5, 3, 5}) ASSERT_TRUE(exporter.write(world, step, error)) << error;
    EXPECT_EQ(exporter.written(), (std::vector<std::string>{"particles_000005.vtp", "grid_000005.vti",
                                                            "surface_000005.vtp", "brisel.pvd"}));
    const std::string pvd = contents(folder / "brisel.pvd");
    for (const char* name : {"particles_000003.vtp", "grid_000003.vti", "surface_000003.vtp", "particles_000005.vtp",
                             "grid_000005.vti", "surface_000005.vtp"})
        EXPECT_EQ(occurrences(pvd, std::string("file=\"") + name + "\""), 1u) << name;
    EXPECT_LT(pvd.find("particles_000003"), pvd.find("particles_000005"));
    EXPECT_EQ(occurrences(pvd, "timestep=\"0.018\""), 3u);
    EXPECT_EQ(occurrences(pvd, "timestep=\"0.03\""), 3u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(entry.path().extension().string().find(".part"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 7u);

    for (io::Format format : {io::Format::ply, io::Format::csv}) {
        const fs::path other = scratch(io::formatName(format));
        fs::create_directories(other);
        io::Exporter particles(other.string(), format);
        ASSERT_TRUE(particles.write(world, 7, error)) << error;
        const std::string name = std::string("particles_000007.") + io::formatName(format);
        EXPECT_EQ(particles.written(), std::vector<std::string>{name});
        EXPECT_TRUE(fs::exists(other / name));
        EXPECT_FALSE(fs::exists(other / "brisel.pvd"));
    }
}

// Steps in order are added to the collection in place; a collection that
// is not as the exporter left it is written anew. Either way the file is
// the whole list.
TEST(Exporter, CollectionGrowsAndIsWrittenAnewWhenChanged) {
    World world(16);
    flip2d::init(world);
    const fs::path folder = scratch("growing");
    fs::create_directories(folder);
    io::Exporter exporter(folder.string(), io::Format::vtk);
    std::string error;
    std::string expected;
    for (long long step : {1, 2, 3}) {
        ASSERT_TRUE(exporter.write(world, step, error)) << error;
        std::vector<io::CollectionEntry> entries;
        for (long long s = 1; s <= step; ++s)
            for (int part = 0; part < 3; ++part) {
                const char* stem = part == 0 ? "particles" : part == 1 ? "grid" : "surface";
                entries.push_back(
                    {io::StepTime().text(s), part, stem, io::stepFileName(stem, s, part == 1 ? "vti" : "vtp")});
            }
        io::FileBytes whole;
        io::vtkCollection(entries, whole);
        expected = whole.head + whole.data + whole.tail;
        EXPECT_EQ(contents(folder / "brisel.pvd"), expected) << step;
    }
    // Someone else's change (here a comment at the end) is not built on.
    std::ofstream(folder / "brisel.pvd", std::ios::app) << "<!-- edited -->\n";
    ASSERT_TRUE(exporter.write(world, 4, error)) << error;
    const std::string pvd = contents(folder / "brisel.pvd");
    EXPECT_EQ(pvd.find("edited"), std::string::npos);
    EXPECT_EQ(occurrences(pvd, "<DataSet "), 12u);
    EXPECT_EQ(pvd.substr(pvd.size() - io::vtkCollectionTail().size()), io::vtkCollectionTail());
}

// A run that goes on from step 12 keeps the earlier steps whose files are
// all there, and none after 12.
TEST(Exporter, ResumedRunKeepsTheStepsBeforeIt) {
    World world(16);
    flip2d::init(world);
    const fs::path folder = scratch("resumed");
    fs::create_directories(folder);
    std::string error;
    {
        io::Exporter first(folder.string(), io::Format::vtk);
        for (long long step : {5, 10, 15}) ASSERT_TRUE(first.write(world, step, error)) << error;
    }
    fs::remove(folder / "grid_000010.vti");
    io::Exporter resumed(folder.string(), io::Format::vtk);
    resumed.continueFrom(12);
    ASSERT_TRUE(resumed.write(world, 13, error)) << error;
    const std::string pvd = contents(folder / "brisel.pvd");
    EXPECT_EQ(occurrences(pvd, "<DataSet "), 6u) << pvd;
    EXPECT_EQ(occurrences(pvd, "file=\"grid_000005.vti\""), 1u) << pvd;
    EXPECT_EQ(occurrences(pvd, "file=\"surface_000013.vtp\""), 1u) << pvd;
    EXPECT_EQ(occurrences(pvd, "_000010."), 0u) << pvd;
    EXPECT_EQ(occurrences(pvd, "_000015."), 0u) << pvd;
    // Without a collection there is nothing to keep.
    const fs::path empty = scratch("resumed-empty");
    fs::create_directories(empty);
    io::Exporter fresh(empty.string(), io::Format::vtk);
    fresh.continueFrom(12);
    ASSERT_TRUE(fresh.write(world, 13, error)) << error;
    EXPECT_EQ(occurrences(contents(empty / "brisel.pvd"), "<DataSet "), 3u);
}

TEST(Exporter, AFileThatCannotBeWrittenIsNamed) {
    World world(16);
    flip2d::init(world);
    const fs::path folder = scratch("blocked");
    fs::create_directories(folder / "grid_000001.vti");
    io::Exporter exporter(folder.string(), io::Format::vtk);
    std::string error;
    EXPECT_FALSE(exporter.write(world, 1, error));
    EXPECT_NE(error.find("grid_000001.vti"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(folder / "brisel.pvd"));
    EXPECT_FALSE(fs::exists(folder / "grid_000001.vti.part"));
}

}  // namespace
