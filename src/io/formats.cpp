#include "io/formats.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sim/constants.h"
#include "sim/world.h"

namespace brisel::io {

namespace {

// A step is 6 ms of simulated time; the exports count time in whole
// milliseconds so that it is exact.
constexpr long long step_milliseconds = 6;
static_assert(brisel::dt == 0.006f, "the exports' clock counts 6 ms a step");

// Bytes of a value, lowest first.
template <class Unsigned>
void putLittle(std::string& out, Unsigned bits) {
    for (std::size_t k = 0; k < sizeof bits; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xffu));
}
void putFloat(std::string& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putLittle(out, bits);
}
void putDouble(std::string& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putLittle(out, bits);
}
void putInt32(std::string& out, std::int32_t v) { putLittle(out, static_cast<std::uint32_t>(v)); }
void putInt8(std::string& out, signed char v) { out.push_back(static_cast<char>(v)); }

// The data of a VTK XML file's arrays, raw in one appended block: each
// array is its byte count (UInt64, the header_type) followed by its
// values, and its DataArray element gives where that count starts.
class Appended {
public:
    explicit Appended(std::string& xml) : xml_(xml) {}

    // Opens an array of `values` values of `bytes` bytes each: writes its
    // element into the XML at `indent` and its byte count into the block.
    // The caller then appends exactly that many values to data().
    void begin(const char* indent, const char* type, const char* name, int components, std::size_t values,
               std::size_t bytes) {
        // Field data needs the tuple count; the others have it from their
        // piece, and carry it too.
        char element[320];
        std::snprintf(element, sizeof element,
                      "%s<DataArray type=\"%s\" Name=\"%s\" NumberOfComponents=\"%d\" NumberOfTuples=\"%llu\" "
                      "format=\"appended\" offset=\"%llu\"/>\n",
                      indent, type, name, components, static_cast<unsigned long long>(values / components),
                      static_cast<unsigned long long>(data_.size()));
        xml_ += element;
        putLittle(data_, static_cast<std::uint64_t>(values * bytes));
    }
    std::string& data() { return data_; }

    // Pairs of floats a tuple as three components, z = 0.
    void planar(const char* indent, const char* name, const std::vector<float>& xy) {
        const std::size_t tuples = xy.size() / 2;
        begin(indent, "Float32", name, 3, 3 * tuples, 4);
        for (std::size_t k = 0; k < tuples; ++k) {
            putFloat(data_, xy[2 * k]);
            putFloat(data_, xy[2 * k + 1]);
            putFloat(data_, 0.0f);
        }
    }
    void floats(const char* indent, const char* name, int components, const std::vector<float>& values) {
        begin(indent, "Float32", name, components, values.size(), 4);
        for (float v : values) putFloat(data_, v);
    }
    void bytes(const char* indent, const char* name, const std::vector<signed char>& values) {
        begin(indent, "Int8", name, 1, values.size(), 1);
        for (signed char v : values) putInt8(data_, v);
    }
    // Cells of `size` points each over points 0 … cells * size - 1 in
    // order: connectivity and (end) offsets.
    void cells(const char* indent, std::size_t cells, int size) {
        begin(indent, "Int32", "connectivity", 1, cells * size, 4);
        for (std::size_t k = 0; k < cells * size; ++k) putInt32(data_, static_cast<std::int32_t>(k));
        begin(indent, "Int32", "offsets", 1, cells, 4);
        for (std::size_t k = 1; k <= cells; ++k) putInt32(data_, static_cast<std::int32_t>(k * size));
    }
    // The step's time as a field, so that a file read alone knows it too.
    void time(const char* indent, long long step) {
        xml_ += std::string(indent) + "<FieldData>\n";
        begin((std::string(indent) + "  ").c_str(), "Float64", "TimeValue", 1, 1, 8);
        putDouble(data_, timeSeconds(step));
        xml_ += std::string(indent) + "</FieldData>\n";
    }

    // Closes the XML and appends the block: "_" marks its start.
    void finish() {
        xml_ += "  <AppendedData encoding=\"raw\">\n   _";
        xml_ += data_;
        xml_ += "\n  </AppendedData>\n</VTKFile>\n";
    }

private:
    std::string& xml_;
    std::string data_;
};

void vtkHeader(const char* type, std::string& out) {
    out = "<?xml version=\"1.0\"?>\n<VTKFile type=\"";
    out += type;
    out += "\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n";
}

std::string count(std::size_t n) { return std::to_string(static_cast<unsigned long long>(n)); }

}  // namespace

std::string timeText(long long step) {
    const long long ms = step * step_milliseconds;
    std::string text = std::to_string(ms / 1000);
    long long fraction = ms % 1000;
    if (fraction == 0) return text;
    int digits = 3;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%0*lld", digits, fraction);
    return text + tail;
}

double timeSeconds(long long step) { return static_cast<double>(step * step_milliseconds) / 1000.0; }

void vtkParticles(const Particles& particles, long long step, std::string& out) {
    vtkHeader("PolyData", out);
    Appended arrays(out);
    out += "  <PolyData>\n";
    arrays.time("    ", step);
    const std::string n = count(particles.count);
    out += "    <Piece NumberOfPoints=\"" + n + "\" NumberOfVerts=\"" + n +
           "\" NumberOfLines=\"0\" NumberOfStrips=\"0\" NumberOfPolys=\"0\">\n";
    out += "      <PointData Scalars=\"mass\" Vectors=\"velocity\">\n";
    const char* in = "        ";
    arrays.planar(in, "velocity", particles.velocity);
    arrays.floats(in, "mass", 1, particles.mass);
    arrays.bytes(in, "generation", particles.generation);
    arrays.bytes(in, "kind", particles.kind);
    arrays.planar(in, "axis0", particles.axis[0]);
    arrays.planar(in, "axis1", particles.axis[1]);
    arrays.floats(in, "stretch", 2, particles.stretch);
    out += "      </PointData>\n      <Points>\n";
    arrays.planar(in, "position", particles.position);
    out += "      </Points>\n      <Verts>\n";
    arrays.cells(in, particles.count, 1);
    out += "      </Verts>\n    </Piece>\n  </PolyData>\n";
    arrays.finish();
}

void vtkGrid(const World& world, long long step, std::string& out) {
    const int n = world.grid.n;
    vtkHeader("ImageData", out);
    Appended arrays(out);
    char spacing[64];
    std::snprintf(spacing, sizeof spacing, "%.17g", 1.0 / n);
    const std::string extent = "0 " + std::to_string(n) + " 0 " + std::to_string(n) + " 0 0";
    out += "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"0 0 0\" Spacing=\"" + spacing + " " + spacing + " " +
           spacing + "\">\n";
    arrays.time("    ", step);
    out += "    <Piece Extent=\"" + extent + "\">\n";
    out += "      <CellData Scalars=\"p\" Vectors=\"velocity\">\n";
    const char* in = "        ";
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    // VTK orders cells with x fastest; the grids are indexed [i][j].
    for (float** field : {world.p, world.L, world.SL}) {
        const char* name = field == world.p ? "p" : field == world.L ? "L" : "SL";
        arrays.begin(in, "Float32", name, 1, cells, 4);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) putFloat(arrays.data(), field[i][j]);
    }
    arrays.begin(in, "Int8", "A", 1, cells, 1);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) putInt8(arrays.data(), static_cast<signed char>(world.A[i][j]));
    arrays.begin(in, "Float32", "velocity", 3, 3 * cells, 4);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            float v[2];
            cellVelocity(world.u, i, j, v);
            putFloat(arrays.data(), v[0]);
            putFloat(arrays.data(), v[1]);
            putFloat(arrays.data(), 0.0f);
        }
    out += "      </CellData>\n    </Piece>\n  </ImageData>\n";
    arrays.finish();
}

void vtkBoundary(const std::vector<float>& segments, long long step, std::string& out) {
    vtkHeader("PolyData", out);
    Appended arrays(out);
    out += "  <PolyData>\n";
    arrays.time("    ", step);
    const std::size_t lines = segments.size() / 4;
    out += "    <Piece NumberOfPoints=\"" + count(2 * lines) + "\" NumberOfVerts=\"0\" NumberOfLines=\"" +
           count(lines) + "\" NumberOfStrips=\"0\" NumberOfPolys=\"0\">\n";
    const char* in = "        ";
    out += "      <Points>\n";
    arrays.planar(in, "position", segments);
    out += "      </Points>\n      <Lines>\n";
    arrays.cells(in, lines, 2);
    out += "      </Lines>\n    </Piece>\n  </PolyData>\n";
    arrays.finish();
}

void vtkCollection(const std::vector<CollectionEntry>& entries, std::string& out) {
    out = "<?xml version=\"1.0\"?>\n<VTKFile type=\"Collection\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
          "  <Collection>\n";
    for (const CollectionEntry& e : entries)
        out += "    <DataSet timestep=\"" + timeText(e.step) + "\" group=\"\" part=\"" + std::to_string(e.part) +
               "\" name=\"" + e.name + "\" file=\"" + e.file + "\"/>\n";
    out += "  </Collection>\n</VTKFile>\n";
}

void plyParticles(const Particles& particles, long long step, std::string& out) {
    out = "ply\nformat binary_little_endian 1.0\ncomment brisel particles, step " + std::to_string(step) + ", time " +
          timeText(step) + " s\nelement vertex " + count(particles.count) + "\n";
    for (const char* name : {"x", "y", "z", "vx", "vy", "mass"}) out += std::string("property float ") + name + "\n";
    out += "property char generation\nproperty char kind\n";
    for (const char* name : {"axis0_x", "axis0_y", "axis1_x", "axis1_y", "stretch0", "stretch1"})
        out += std::string("property float ") + name + "\n";
    out += "end_header\n";
    for (std::size_t k = 0; k < particles.count; ++k) {
        putFloat(out, particles.position[2 * k]);
        putFloat(out, particles.position[2 * k + 1]);
        putFloat(out, 0.0f);
        putFloat(out, particles.velocity[2 * k]);
        putFloat(out, particles.velocity[2 * k + 1]);
        putFloat(out, particles.mass[k]);
        putInt8(out, particles.generation[k]);
        putInt8(out, particles.kind[k]);
        for (int a = 0; a < 2; ++a)
            for (int c = 0; c < 2; ++c) putFloat(out, particles.axis[a][2 * k + c]);
        putFloat(out, particles.stretch[2 * k]);
        putFloat(out, particles.stretch[2 * k + 1]);
    }
}

void csvParticles(const Particles& particles, std::string& out) {
    out = "x,y,vx,vy,mass,generation,kind,axis0_x,axis0_y,axis1_x,axis1_y,stretch0,stretch1\n";
    char row[320];
    for (std::size_t k = 0; k < particles.count; ++k) {
        const auto f = [](float v) { return static_cast<double>(v); };
        std::snprintf(row, sizeof row, "%.9g,%.9g,%.9g,%.9g,%.9g,%d,%d,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
                      f(particles.position[2 * k]), f(particles.position[2 * k + 1]), f(particles.velocity[2 * k]),
                      f(particles.velocity[2 * k + 1]), f(particles.mass[k]), particles.generation[k],
                      particles.kind[k], f(particles.axis[0][2 * k]), f(particles.axis[0][2 * k + 1]),
                      f(particles.axis[1][2 * k]), f(particles.axis[1][2 * k + 1]), f(particles.stretch[2 * k]),
                      f(particles.stretch[2 * k + 1]));
        out += row;
    }
}

}  // namespace brisel::io
