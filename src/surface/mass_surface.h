// The "mass" surface: the liquid drawn at the size its mass stands for.
//
// Every liquid particle is a disk whose area follows its mass, so a thin
// sheet of seeded particles is drawn thin and a resting pool is drawn at
// the area of the block it came from. Disks of one sheet that do not quite
// touch are joined by thin bridges, shortest first and only where a bridge
// joins two pieces that are otherwise apart; enclosed air pockets smaller
// than one particle's area are filled. The region is sampled on a grid
// `fine` times finer than the simulation grid and drawn, like the classic
// surface, by marching squares over those samples.
//
// What the region promises, at any grid size n (lengths scale with 1/n):
// - every liquid particle lies inside it;
// - it never bridges a gap between particles wider than two cells (2/n):
//   particles whose chains of neighbours all have gaps wider than that end
//   up in different pieces;
// - it covers no point farther than two cells from every particle.
#pragma once

#include <cstdint>
#include <vector>

struct _particle;

namespace mass_surface {

// A liquid particle as the surface sees it: its position and its mass.
struct _drop {
    float x = 0.0f;
    float y = 0.0f;
    float m = 0.0f;
};

// Samples per simulation cell along each axis: a point is never more than
// 0.101 of a cell from a sample, so the smallest disk (0.105 of a cell)
// always holds one. Finer costs time in proportion to the samples; coarser
// (six) draws rows of seeded particles visibly thinner than their mass.
constexpr int fine = 7;

// The region, its figures and the working memory it is rebuilt in. One
// surface per simulation; build() sizes it on first use and whenever the
// grid size changes.
struct Surface {
    int n = 0;  // simulation cells per side
    int m = 0;  // sample squares per side, n * fine; samples (m + 1) x (m + 1)
    float h = 0.0f;  // sample spacing, 1 / m
    // Sample values, negative inside the liquid; sample (a, b) sits at
    // (a * h, b * h) and is stored at b * (m + 1) + a.
    std::vector<float> phi;
    double area = 0.0;  // of the drawn region, in units of the unit square
    int pieces = 0;  // connected pieces of the drawn region
    int bridges = 0;  // joins drawn between particles
    int pockets_filled = 0;  // enclosed air pockets filled

    // Working memory, kept between builds so that a step allocates nothing.
    // Samples are handled in tiles of fine x fine, one per simulation cell:
    // tile (i, j) holds samples a in [fine * i, fine * i + fine) and b alike
    // (the last tile of a row or column also the samples at m). Only samples
    // of tiles marked in `tile_on` may differ from the "far" value.
    std::vector<unsigned char> tile_on;
    std::vector<_drop> liquid;  // the particles' drops, gathered for build()
    std::vector<_drop> drops;
    std::vector<float> radius;
    std::vector<int> drop_piece;
    std::vector<int> bin_start, bin_items, bin_piece, bin_fill;
    // Per bin, once asked: 1 if every bin within bridging reach holds only
    // the bin's own piece or nothing, 2 if not, 0 not yet asked.
    std::vector<unsigned char> bin_alone;
    struct Gap {
        float d;
        int i, j;
    };
    std::vector<Gap> gaps;
    // Per piece: the particle whose gaps are being gathered when it last
    // had one into that piece, and where in `gaps` that gap is.
    std::vector<int> gap_from, gap_into;
    // Runs of liquid samples along the sample rows, in row order, with the
    // piece of each; then the filled pockets' runs, with the piece around
    // them. Together they are the region's samples.
    struct Run {
        int b, a0, a1;  // samples a0 .. a1 of sample row b
        int piece;
    };
    std::vector<Run> runs, filled;
    // Where each sample row's runs begin in `runs` and in `filled` (m + 2
    // entries, the last the end).
    std::vector<int> row_runs, row_filled;
    // The liquid samples as bits, `words` 64-bit words per sample row, bit
    // a % 64 of word a / 64 for sample a; set as the rows are scanned.
    int words = 0;
    std::vector<std::uint64_t> inside;
    // Runs of air samples met while looking for pockets, and the sets of
    // runs joined across rows, for liquid and air alike.
    // An air run is open when it reaches the border or air outside the
    // marked tiles; a set of air runs holds its size and openness at its root.
    struct AirRun {
        int b, a0, a1;
        int left;  // the liquid run just before it in its row
    };
    std::vector<AirRun> air;
    // Stretches of marked tiles along a row of tiles, as samples lo .. hi.
    struct Span {
        int lo, hi;
    };
    std::vector<Span> spans;
    std::vector<int> parent, air_parent, air_size;
    std::vector<unsigned char> air_open;
};

// Which surface the program draws and measures. The classic surface (the
// particle shapes' surface function sampled into SL) is the default; when
// the mass surface is selected, the frame step also builds it at its
// drawing point, and the drawing and the area figures use it instead.
enum class Kind { classic, mass };

// Radius of the disk of a particle of mass `mass` on an n-cell grid: its
// area is about the area one unit of mass takes in the scene's packing
// (half a cell square) times the mass, never below 0.105 of a cell. At
// n = 40 that is 0.0074 * sqrt(mass), at least 0.002625.
float diskRadius(float mass, int n);

// Widest gap, between particle centres, that a bridge may span: two cells.
float widestBridge(int n);

// Sizes `s` for an n-cell grid and up to `particles` liquid particles ahead
// of use, so that later builds allocate nothing (build() grows it as needed
// all the same). Sheet collapse breaks ties between particles by their
// records' addresses, so a program that reserves the surface before its
// scene is set up runs exactly as one that draws the classic surface.
void reserve(Surface& s, int n, int particles);

// Rebuilds `s` from the liquid particles `drops` on an n-cell grid over the
// unit square. Positions outside the unit square are taken at the nearest
// point of it. One thread: every pass writes shared samples.
void build(Surface& s, const std::vector<_drop>& drops, int n);

// The same from the simulation's particles: the liquid ones (type FLUID)
// with their positions `pos` and masses `mass`.
void build(Surface& s, const std::vector<_particle*>& particles, int n);

// The polygon of sample square (a, b), 0 <= a, b < m: corners at samples
// (a, b), (a + 1, b), (a + 1, b + 1), (a, b + 1), counter-clockwise, cut by
// the same rule as the classic surface's squares (implicit::liquidPolygon).
// Returns the number of points written (0 … 6); the polygon is convex.
int squarePolygon(const Surface& s, int a, int b, float out[6][2]);

// Whether (x, y) lies in the drawn region (boundary included).
bool contains(const Surface& s, float x, float y);

// The piece the point (x, y) lies in, or -1 outside the region.
int pieceAt(const Surface& s, float x, float y);

// Whether the squares of tile (i, j) can hold liquid: one of their corner
// samples lies in a marked tile.
inline bool squaresUsed(const Surface& s, int i, int j) {
    const int n = s.n;
    const int i1 = i + 1 < n ? i + 1 : i, j1 = j + 1 < n ? j + 1 : j;
    return s.tile_on[j * n + i] || s.tile_on[j * n + i1] || s.tile_on[j1 * n + i] || s.tile_on[j1 * n + i1];
}

// Calls visit(points, count) for every non-empty square polygon of the
// region, tile by tile; the union of these polygons is the drawn region.
template <class Visit>
void forEachPolygon(const Surface& s, Visit&& visit) {
    for (int j = 0; j < s.n; ++j)
        for (int i = 0; i < s.n; ++i) {
            if (!squaresUsed(s, i, j)) continue;
            for (int b = j * fine; b < (j + 1) * fine; ++b)
                for (int a = i * fine; a < (i + 1) * fine; ++a) {
                    float polygon[6][2];
                    const int count = squarePolygon(s, a, b, polygon);
                    if (count > 0) visit(polygon, count);
                }
        }
}

}  // namespace mass_surface
