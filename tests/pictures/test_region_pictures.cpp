// The regions column counts what a viewer sees: for a table of liquid
// states, the pieces counted from the surface samples equal the blobs in
// the picture the window's drawing makes of the same state, rendered
// off-screen (8-connected blobs of the liquid-region colour after a
// one-pixel closing, which bridges the particle dots drawn over the region).
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "legacy/state.h"
#include "bins/sorter.h"
#include "offscreen.h"
#include "surface/implicit.h"
#include "surface/regions.h"
#include "sheet/density.h"
#include "sheet/obb.h"
#include "sheet/shares.h"
#include "viewer/draw.h"
#include "legacy/default_world.h"

namespace {

constexpr int W = 500, H = 500;

// The liquid-region colour (0.1, 0.2, 0.3) is drawn opaque over everything
// below it; the rasteriser rounds 25.5 and 76.5 either way.
bool regionColour(const unsigned char* px) {
    return std::abs(px[0] - 25.5) <= 2 && std::abs(px[1] - 51) <= 2 && std::abs(px[2] - 76.5) <= 2;
}

using Mask = std::vector<char>;

// 3 x 3 square structuring element; outside the picture counts as empty.
Mask dilate(const Mask& in) {
    Mask out(in.size(), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            bool any = false;
            for (int dy = -1; dy <= 1 && !any; ++dy)
                for (int dx = -1; dx <= 1 && !any; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    any = xx >= 0 && yy >= 0 && xx < W && yy < H && in[yy * W + xx];
                }
            out[y * W + x] = any;
        }
    return out;
}

Mask erode(const Mask& in) {
    Mask out(in.size(), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            bool all = true;
            for (int dy = -1; dy <= 1 && all; ++dy)
                for (int dx = -1; dx <= 1 && all; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    all = xx < 0 || yy < 0 || xx >= W || yy >= H || in[yy * W + xx];
                }
            out[y * W + x] = all;
        }
    return out;
}

int blobs8(Mask mask) {
    int count = 0;
    std::vector<int> stack;
    for (int start = 0; start < W * H; ++start) {
        if (!mask[start]) continue;
        ++count;
        mask[start] = 0;
        stack.assign(1, start);
        while (!stack.empty()) {
            const int k = stack.back();
            stack.pop_back();
            const int x = k % W, y = k / W;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    if (xx < 0 || yy < 0 || xx >= W || yy >= H || !mask[yy * W + xx]) continue;
                    mask[yy * W + xx] = 0;
                    stack.push_back(yy * W + xx);
                }
        }
    }
    return count;
}

// The picture of the current state as the window draws it.
int blobsInPicture() {
    std::vector<unsigned char> rgba(static_cast<std::size_t>(W) * H * 4);
    glClear(GL_COLOR_BUFFER_BIT);
    draw::scene();
    offscreen::readPixels(W, H, rgba.data());
    Mask region(static_cast<std::size_t>(W) * H);
    for (int k = 0; k < W * H; ++k) region[k] = regionColour(&rgba[4 * k]);
    return blobs8(erode(dilate(region)));
}

// Liquid particles on the scene's lattice (half a cell apart): cols x rows
// of them with the first at (x, y), along the direction (cos a, sin a) and
// across it.
struct Patch {
    float x, y;
    int cols, rows;
    float angle = 0.0f;
};

// The stages of the frame step that lead from particles to the drawn
// surface: bins, density and smoothed positions, cell flags, shapes, the
// bins by smoothed position and the surface samples.
void sampleSurface() {
    sort->sort(particles, 0);
    compute_average_position_density();
    sort->markWater(A, brisel::liquid_param);
    sheet::buildOBB(A, sort, particles);
    sort->sort(particles, 1);
    implicit::sampleCellCentres(sort, SL, brisel::liquid_param);
}

class RegionPictures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        context = offscreen::open(W, H, error);
        if (!context) reason = error;
        if (!context) return;
        glClearColor(0, 0, 0, 1);
        draw::setupView(W, H);
        draw::setupBlending();
    }

    void SetUp() override {
        if (!context) GTEST_SKIP() << "no off-screen OpenGL context: " << reason;
        flip2d::init();
    }

    // Replaces the scene's liquid by the patches; the walls stay.
    void placeLiquid(const std::vector<Patch>& patches) {
        auto liquid = [](_particle* q) {
            if (q->type != FLUID) return false;
            sheet::destroyParticle(q);
            return true;
        };
        particles.erase(std::remove_if(particles.begin(), particles.end(), liquid), particles.end());
        for (const Patch& patch : patches) {
            const float c = std::cos(patch.angle), s = std::sin(patch.angle), h = brisel::half_cell;
            for (int a = 0; a < patch.cols; ++a)
                for (int b = 0; b < patch.rows; ++b) {
                    float pos[2] = {patch.x + h * (a * c - b * s), patch.y + h * (a * s + b * c)};
                    float vel[2] = {0.0f, 0.0f};
                    pushParticle(pos, vel, FLUID);
                }
        }
        sampleSurface();
    }

    static bool context;
    static std::string reason;
};

bool RegionPictures::context = false;
std::string RegionPictures::reason;

TEST_F(RegionPictures, PiecesEqualTheBlobsOfTheDrawing) {
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        int pieces;  // what the state was made to show
    } cases[] = {
        {"one block", {{0.4f, 0.4f, 12, 12}}, 1},
        {"two separated blocks", {{0.2f, 0.5f, 8, 8}, {0.6f, 0.5f, 8, 8}}, 2},
        {"a thin sheet one cell wide", {{0.2f, 0.6f, 40, 2}}, 1},
        {"a slanted sheet one cell wide", {{0.2f, 0.3f, 40, 2, 0.5f}}, 1},
        {"a sheet torn in two", {{0.15f, 0.6f, 20, 2}, {0.55f, 0.6f, 20, 2}}, 2},
        {"drops", {{0.2f, 0.8f, 2, 2}, {0.4f, 0.7f, 2, 2}, {0.75f, 0.6f, 2, 1}}, 3},
        // The small round shape of a lone particle is drawn only where it
        // covers a cell centre.
        {"a lone particle on a cell centre", {{0.6125f, 0.8125f, 1, 1}}, 1},
        {"a lone particle between cell centres", {{0.6f, 0.8f, 1, 1}}, 0},
        {"a sheet touching the left wall", {{0.03125f, 0.7f, 30, 2}}, 1},
        {"a pool on the floor against the quarter disc", {{0.03125f, 0.03125f, 56, 6}}, 1},
        {"a sheet from the floor and a drop beside it", {{0.4f, 0.03125f, 2, 30}, {0.6f, 0.5f, 2, 2}}, 2},
    };
    for (const Case& c : cases) {
        placeLiquid(c.patches);
        const int counted = regions::countPieces(SL, brisel::N);
        EXPECT_EQ(counted, c.pieces) << c.what;
        EXPECT_EQ(counted, blobsInPicture()) << c.what;
    }
}

// The same agreement along a real run: the dam break, thrown up by a push
// so that sheets form, tear and fall back; states every 15 steps.
TEST_F(RegionPictures, PiecesEqualTheBlobsAlongAThrow) {
    int most = 0;
    for (int step = 1; step <= 240; ++step) {
        if (step == 60 || step == 61) flip2d::motion(0.12f + 0.02f * (step - 60), 0.2f, 0.03f, 0.1f);
        flip2d::display();
        if (step % 15 != 0) continue;
        const int counted = regions::countPieces(SL, brisel::N);
        most = std::max(most, counted);
        EXPECT_EQ(counted, blobsInPicture()) << "step " << step;
    }
    // The throw tore the liquid at some point, so more than one piece was
    // compared.
    EXPECT_GT(most, 1);
}

}  // namespace
