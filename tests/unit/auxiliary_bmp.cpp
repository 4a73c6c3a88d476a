#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "image/bmp.h"

namespace fs = std::filesystem;

namespace {

// Outputs go to the build tree's scratch folder, one file per test case.
fs::path scratch(const std::string& name) {
    const fs::path dir = fs::path(BRISEL_TEST_TMPDIR) / "bmp";
    fs::create_directories(dir);
    const fs::path file = dir / name;
    fs::remove(file);
    return file;
}

std::vector<unsigned char> slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A buffer in which every byte tells where it came from: pixel x of row s is
// (x + 1, s + 1, 100 + x, 200 + s), so a swapped channel, a wrong row or the
// fourth byte leaking into the file all show.
std::vector<unsigned char> tagged(int width, int height) {
    std::vector<unsigned char> buf;
    for (int s = 0; s < height; ++s)
        for (int x = 0; x < width; ++x)
            buf.insert(buf.end(), {static_cast<unsigned char>(x + 1), static_cast<unsigned char>(s + 1),
                                   static_cast<unsigned char>(100 + x), static_cast<unsigned char>(200 + s)});
    return buf;
}

struct Shape {
    int width, height, stride;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.width << " x " << s.height << ", stride " << s.stride; }

class Layout : public ::testing::TestWithParam<std::tuple<Shape, bool>> {};

TEST_P(Layout, HeaderRowsAndPaddingAreExact) {
    const auto [shape, flag] = GetParam();
    const fs::path file = scratch("layout_" + std::to_string(shape.width) + "x" +
                                  std::to_string(shape.height) + (flag ? "_t" : "_f") + ".bmp");
    const std::vector<unsigned char> buf = tagged(shape.width, shape.height);
    ASSERT_TRUE(write_bmp(file.string().c_str(), buf.data(), shape.width, shape.height, flag));

    const std::vector<unsigned char> b = slurp(file);
    const std::uint32_t image = static_cast<std::uint32_t>(shape.stride * shape.height);
    ASSERT_EQ(b.size(), 54u + image);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(le32(b, 2), 54u + image);
    EXPECT_EQ(le32(b, 6), 0u);
    EXPECT_EQ(le32(b, 10), 54u);
    EXPECT_EQ(le32(b, 14), 40u);
    EXPECT_EQ(le32(b, 18), static_cast<std::uint32_t>(shape.width));
    EXPECT_EQ(le32(b, 22), static_cast<std::uint32_t>(shape.height));
    EXPECT_EQ(le16(b, 26), 1u);
    EXPECT_EQ(le16(b, 28), 24u);
    EXPECT_EQ(le32(b, 30), 0u);
    EXPECT_EQ(le32(b, 34), image);
    for (std::size_t at = 38; at < 54; at += 4) EXPECT_EQ(le32(b, at), 0u) << "offset " << at;

    for (int r = 0; r < shape.height; ++r) {
        const int s = flag ? r : shape.height - 1 - r;
        const std::size_t row = 54 + static_cast<std::size_t>(shape.stride) * r;
        for (int x = 0; x < shape.width; ++x) {
            EXPECT_EQ(b[row + 3 * x], 100 + x) << "row " << r << " x " << x;
            EXPECT_EQ(b[row + 3 * x + 1], s + 1) << "row " << r << " x " << x;
            EXPECT_EQ(b[row + 3 * x + 2], x + 1) << "row " << r << " x " << x;
        }
        for (int pad = 3 * shape.width; pad < shape.stride; ++pad)
            EXPECT_EQ(b[row + pad], 0) << "padding of row " << r;
    }
}

// Width 1 pads one byte, width 4 none, width 5 one; height 0 is a bare header.
INSTANTIATE_TEST_SUITE_P(Widths, Layout,
                         ::testing::Combine(::testing::Values(Shape{1, 3, 4}, Shape{4, 2, 12},
                                                              Shape{5, 3, 16}, Shape{4, 0, 12}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Layout::ParamType>& info) {
                             const Shape& s = std::get<0>(info.param);
                             return std::to_string(s.width) + "x" + std::to_string(s.height) +
                                    (std::get<1>(info.param) ? "_flag" : "_flipped");
                         });

TEST(Bmp, PixelBytesAreStoredReversedWithoutTheFourth) {
    const fs::path file = scratch("one_pixel.bmp");
    const unsigned char pixel[4] = {10, 20, 30, 40};
    ASSERT_TRUE(write_bmp(file.string().c_str(), pixel, 1, 1, true));
    const std::vector<unsigned char> b = slurp(file);
    ASSERT_EQ(b.size(), 58u);
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 54, b.end()),
              (std::vector<unsigned char>{30, 20, 10, 0}));
}

// Calls that cannot produce a complete file report it and leave no file.
TEST(Bmp, RefusedCallsLeaveNoFile) {
    const unsigned char pixel[4] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        int width, height;
        bool missingFolder;
    } cases[] = {
        {"folder does not exist", 1, 1, true},
        {"negative width", -1, 1, false},
        {"negative height", 1, -2, false},
        {"file size beyond 32 bits", 1 << 30, 2, false},
        {"largest dimensions", INT_MAX, INT_MAX, false},
    };
    for (const Case& c : cases) {
        fs::path file = scratch(std::string("refused_") + std::to_string(&c - cases) + ".bmp");
        if (c.missingFolder) file = file.parent_path() / "no_such_folder" / "x.bmp";
        // The oversized cases would read far past the one-pixel buffer if
        // they got as far as the pixel rows.
        EXPECT_FALSE(write_bmp(file.string().c_str(), pixel, c.width, c.height, false)) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
    }
}

// A device that takes no data: the header fits the stream buffer, so only
// the close sees the failure; a larger picture already fails in the write.
TEST(Bmp, FailedWriteOrCloseIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
    for (const int side : {1, 200}) {
        const std::vector<unsigned char> buf = tagged(side, side);
        EXPECT_FALSE(write_bmp("/dev/full", buf.data(), side, side, true)) << side << " x " << side;
        EXPECT_TRUE(fs::exists("/dev/full")) << "a device is never removed";
    }
}

// A file that stops growing part way (file-size limit of the process) is
// removed instead of being left truncated.
TEST(Bmp, PartlyWrittenFileIsRemoved) {
    const fs::path file = scratch("truncated.bmp");
    const std::vector<unsigned char> buf = tagged(200, 200);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    // Past the limit the write fails with an error instead of a signal.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = write_bmp(file.string().c_str(), buf.data(), 200, 200, true);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_FALSE(fs::exists(file));
}

// Runs a command and returns its output; status receives the exit code.
std::string run(const std::string& command, int& status) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    const int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// ImageMagick reads the file on its own terms: the size, and where the
// picture's top-left and bottom-right pixels come from. With flag false the
// buffer's row 0 is the top of the picture.
TEST(Bmp, IndependentReaderSeesSizeAndPixels) {
    const fs::path file = scratch("reader.bmp");
    const std::vector<unsigned char> buf = tagged(5, 3);
    ASSERT_TRUE(write_bmp(file.string().c_str(), buf.data(), 5, 3, false));
    int status = 0;
    const std::string out =
        run("identify -format '%w %h %[pixel:p{0,0}] %[pixel:p{4,2}]' '" + file.string() + "' 2>&1", status);
    ASSERT_NE(status, 127) << "ImageMagick's identify is needed for this test";
    ASSERT_EQ(status, 0) << out;
    // The reader reports red, green, blue: b0, b1, b2 of the buffer pixel.
    int w = 0, h = 0, r0 = 0, g0 = 0, b0 = 0, r1 = 0, g1 = 0, b1 = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %*[a-z](%d,%d,%d) %*[a-z](%d,%d,%d)", &w, &h, &r0, &g0, &b0, &r1,
                          &g1, &b1),
              8)
        << out;
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ((std::vector<int>{r0, g0, b0}), (std::vector<int>{1, 1, 100})) << "top-left: buffer row 0, x 0";
    EXPECT_EQ((std::vector<int>{r1, g1, b1}), (std::vector<int>{5, 3, 104})) << "bottom-right: row 2, x 4";
}

}  // namespace
