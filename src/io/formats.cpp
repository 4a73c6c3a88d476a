/*
 * Builds the bytes of each export file in memory; nothing here opens a file. The VTK particle,
 * grid and outline builders share one pattern: vtkHeader clears the output and starts the XML,
 * then Appended puts each array's element into head and its values into data. The builders add
 * their own tags to the same head between those calls, so the calls must follow the order of the
 * document, with finish last. The PLY and CSV writers fill the same pieces directly, and the
 * collection functions build plain XML text.
 */
#include "io/formats.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/world.h"

namespace brisel::io {

namespace {

// Stores of a value's bytes, lowest first, at p, moving p past them
// (compilers make each one store on a little-endian machine).
inline void store32(char*& p, std::uint32_t bits) {
    for (int k = 0; k < 4; ++k) *p++ = static_cast<char>((bits >> (8 * k)) & 0xffu);
}
inline void store64(char*& p, std::uint64_t bits) {
    for (int k = 0; k < 8; ++k) *p++ = static_cast<char>((bits >> (8 * k)) & 0xffu);
}
inline void storeFloat(char*& p, float v) {
    std::uint32_t bits;
    // Copies the bit pattern; a cast would convert the number instead. 1.0f has the bits
    // 0x3f800000 and is stored as 00 00 80 3f.
    std::memcpy(&bits, &v, sizeof bits);
    store32(p, bits);
}
inline void storeDouble(char*& p, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    store64(p, bits);
}
inline void storeInt32(char*& p, std::int32_t v) { store32(p, static_cast<std::uint32_t>(v)); }
inline void storeInt8(char*& p, signed char v) { *p++ = static_cast<char>(v); }

// Room for `bytes` more bytes at the end of `data`; where they start.
char* grow(std::string& data, std::size_t bytes) {
    const std::size_t at = data.size();
    // The resize may move the string's memory, so a pointer from an earlier call no longer holds:
    // each array must be filled before the next one is begun. With 0 bytes the result points at
    // the string's terminator, and nothing may be stored there.
    data.resize(at + bytes);
    return &data[at];
}

// A count in decimal.
std::string count(std::size_t n) { return std::to_string(static_cast<unsigned long long>(n)); }

// The arrays of a VTK XML file, raw in one appended block: each array is
// its byte count (UInt64, the header_type) followed by its values, and its
// DataArray element, in the XML, gives where that count starts.
class Appended {
public:
    explicit Appended(FileBytes& out) : out_(out) {}

    // Opens an array of `values` values of `bytes` bytes each: writes its
    // element into the XML at `indent` and its byte count into the block,
    // and returns where its values go (exactly that many bytes).
    char* begin(const char* indent, const char* type, const char* name, int components, std::size_t values,
                std::size_t bytes) {
        // Field data needs the tuple count; the others have it from their
        // piece, and carry it too.
        std::string& xml = out_.head;
        xml.append(indent).append("<DataArray type=\"").append(type).append("\" Name=\"").append(name);
        xml.append("\" NumberOfComponents=\"").append(std::to_string(components));
        xml.append("\" NumberOfTuples=\"").append(count(values / components));
        // The offset is taken before grow adds this array, and counts from the byte after the "_"
        // that finish writes. In vtkParticles the time takes 8 + 8 bytes at offset 0, so velocity
        // gets offset 16; with 10 particles velocity takes 8 + 120 bytes, so mass gets 144.
        xml.append("\" format=\"appended\" offset=\"").append(count(out_.data.size())).append("\"/>\n");
        char* p = grow(out_.data, 8 + values * bytes);
        // The count leaves out its own 8 bytes. store64 moves p past them, so the caller gets the
        // place of the first value.
        store64(p, static_cast<std::uint64_t>(values * bytes));
        return p;
    }

    // Pairs of floats a tuple as three components, z = 0.
    void planar(const char* indent, const char* name, const std::vector<float>& xy) {
        const std::size_t tuples = xy.size() / 2;
        char* p = begin(indent, "Float32", name, 3, 3 * tuples, 4);
        for (std::size_t k = 0; k < tuples; ++k) {
            storeFloat(p, xy[2 * k]);
            storeFloat(p, xy[2 * k + 1]);
            storeFloat(p, 0.0f);
        }
    }
    void floats(const char* indent, const char* name, int components, const std::vector<float>& values) {
        char* p = begin(indent, "Float32", name, components, values.size(), 4);
        for (float v : values) storeFloat(p, v);
    }
    void bytes(const char* indent, const char* name, const std::vector<signed char>& values) {
        char* p = begin(indent, "Int8", name, 1, values.size(), 1);
        for (signed char v : values) storeInt8(p, v);
    }
    // Cells of `size` points each over points 0 … cells * size - 1 in
    // order: connectivity and (end) offsets.
    void cells(const char* indent, std::size_t cells, int size) {
        // With 3 cells of 2 points the connectivity is 0 1 2 3 4 5 and the offsets are 2 4 6, each
        // one past its cell's last entry. Both arrays are Int32, so cells * size must stay below
        // 2^31.
        char* p = begin(indent, "Int32", "connectivity", 1, cells * size, 4);
        for (std::size_t k = 0; k < cells * size; ++k) storeInt32(p, static_cast<std::int32_t>(k));
        p = begin(indent, "Int32", "offsets", 1, cells, 4);
        for (std::size_t k = 1; k <= cells; ++k) storeInt32(p, static_cast<std::int32_t>(k * size));
    }
    // The step's time as a field, so that a file read alone knows it too.
    void time(const char* indent, double seconds) {
        out_.head += std::string(indent) + "<FieldData>\n";
        char* p = begin((std::string(indent) + "  ").c_str(), "Float64", "TimeValue", 1, 1, 8);
        storeDouble(p, seconds);
        out_.head += std::string(indent) + "</FieldData>\n";
    }

    // Closes the XML: "_" marks the start of the block, which follows it.
    void finish() {
        // The "_" must be the last byte of head: data is written straight after it, and offset 0
        // means the byte that follows it. Anything added to head later would shift every array.
        out_.head += "  <AppendedData encoding=\"raw\">\n   _";
        out_.tail = "\n  </AppendedData>\n</VTKFile>\n";
    }

private:
    FileBytes& out_;
};

void vtkHeader(const char* type, FileBytes& out) {
    out.clear();
    out.head = "<?xml version=\"1.0\"?>\n<VTKFile type=\"";
    out.head += type;
    // byte_order and header_type describe what the store functions and begin write, low byte first
    // and 8-byte counts, so they can only change together.
    out.head += "\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n";
}

}  // namespace

void vtkParticles(const Particles& particles, long long step, const StepTime& time, FileBytes& out) {
    vtkHeader("PolyData", out);
    Appended arrays(out);
    std::string& xml = out.head;
    xml += "  <PolyData>\n";
    arrays.time("    ", time.seconds(step));
    // Points, vertex cells and point data all go by this one count, so each column must hold that
    // many tuples, as gatherParticles sizes them.
    const std::string n = count(particles.count);
    xml += "    <Piece NumberOfPoints=\"" + n + "\" NumberOfVerts=\"" + n +
           "\" NumberOfLines=\"0\" NumberOfStrips=\"0\" NumberOfPolys=\"0\">\n";
    xml += "      <PointData Scalars=\"mass\" Vectors=\"velocity\">\n";
    const char* in = "        ";
    arrays.planar(in, "velocity", particles.velocity);
    arrays.floats(in, "mass", 1, particles.mass);
    arrays.bytes(in, "generation", particles.generation);
    arrays.bytes(in, "kind", particles.kind);
    arrays.planar(in, "axis0", particles.axis[0]);
    arrays.planar(in, "axis1", particles.axis[1]);
    arrays.floats(in, "stretch", 2, particles.stretch);
    xml += "      </PointData>\n      <Points>\n";
    arrays.planar(in, "position", particles.position);
    xml += "      </Points>\n      <Verts>\n";
    arrays.cells(in, particles.count, 1);
    xml += "      </Verts>\n    </Piece>\n  </PolyData>\n";
    arrays.finish();
}

void vtkGrid(const World& world, long long step, const StepTime& time, FileBytes& out) {
    const int n = world.grid.n;
    vtkHeader("ImageData", out);
    Appended arrays(out);
    std::string& xml = out.head;
    char spacing[64];
    std::snprintf(spacing, sizeof spacing, "%.17g", 1.0 / n);
    // The extent numbers points, not cells: n = 4 gives 0 4 0 4 0 0, five points a side in one
    // flat layer and so 4 x 4 cells.
    const std::string extent = "0 " + std::to_string(n) + " 0 " + std::to_string(n) + " 0 0";
    xml += "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"0 0 0\" Spacing=\"" + spacing + " " + spacing + " " +
           spacing + "\">\n";
    arrays.time("    ", time.seconds(step));
    xml += "    <Piece Extent=\"" + extent + "\">\n";
    xml += "      <CellData Scalars=\"p\" Vectors=\"velocity\">\n";
    const char* in = "        ";
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    // VTK orders cells with x fastest; the grids are indexed [i][j].
    const std::pair<const char*, float**> fields[] = {{"p", world.p}, {"L", world.L}, {"SL", world.SL}};
    for (const auto& field : fields) {
        char* p = arrays.begin(in, "Float32", field.first, 1, cells, 4);
        // With n = 4, the cell i = 1, j = 2 becomes value 2 * 4 + 1 = 9 of the array, counted from
        // 0.
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) storeFloat(p, field.second[i][j]);
    }
    char* p = arrays.begin(in, "Int8", "A", 1, cells, 1);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) storeInt8(p, static_cast<signed char>(world.A[i][j]));
    p = arrays.begin(in, "Float32", "velocity", 3, 3 * cells, 4);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            float v[2];
            cellVelocity(world.u, i, j, v);
            storeFloat(p, v[0]);
            storeFloat(p, v[1]);
            storeFloat(p, 0.0f);
        }
    xml += "      </CellData>\n    </Piece>\n  </ImageData>\n";
    arrays.finish();
}

void vtkBoundary(const std::vector<float>& segments, long long step, const StepTime& time, FileBytes& out) {
    vtkHeader("PolyData", out);
    Appended arrays(out);
    std::string& xml = out.head;
    xml += "  <PolyData>\n";
    arrays.time("    ", time.seconds(step));
    // planar reads the same floats as x, y pairs, so each segment gives two points of its own. Two
    // segments are 8 floats: 4 points, connectivity 0 1 2 3 and offsets 2 4. Ends that
    // neighbouring segments share are not merged.
    const std::size_t lines = segments.size() / 4;
    xml += "    <Piece NumberOfPoints=\"" + count(2 * lines) + "\" NumberOfVerts=\"0\" NumberOfLines=\"" +
           count(lines) + "\" NumberOfStrips=\"0\" NumberOfPolys=\"0\">\n";
    const char* in = "        ";
    xml += "      <Points>\n";
    arrays.planar(in, "position", segments);
    xml += "      </Points>\n      <Lines>\n";
    arrays.cells(in, lines, 2);
    xml += "      </Lines>\n    </Piece>\n  </PolyData>\n";
    arrays.finish();
}

void vtkCollectionLines(const std::vector<CollectionEntry>& entries, std::string& out) {
    for (const CollectionEntry& e : entries)
        out += "    <DataSet timestep=\"" + e.time + "\" group=\"\" part=\"" + std::to_string(e.part) + "\" name=\"" +
               e.name + "\" file=\"" + e.file + "\"/>\n";
}

const std::string& vtkCollectionTail() {
    // A collection from vtkCollection ends with these 27 bytes, so further lines belong at the
    // file's size less 27: byte 973 of a 1000-byte file. The text is made once, on the first call,
    // and the reference stays good while the program runs.
    static const std::string tail = "  </Collection>\n</VTKFile>\n";
    return tail;
}

void vtkCollection(const std::vector<CollectionEntry>& entries, FileBytes& out) {
    out.clear();
    out.head =
        "<?xml version=\"1.0\"?>\n<VTKFile type=\"Collection\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
        "  <Collection>\n";
    vtkCollectionLines(entries, out.data);
    out.tail = vtkCollectionTail();
}

void plyParticles(const Particles& particles, long long step, const StepTime& time, FileBytes& out) {
    out.clear();
    std::string& header = out.head;
    header = "ply\nformat binary_little_endian 1.0\ncomment brisel particles, step " + std::to_string(step) +
             ", time " + time.text(step) + " s\nelement vertex " + count(particles.count) + "\n";
    // The order of the properties in the header is the layout of a record, so it must match the
    // order of the stores in the loop below.
    for (const char* name : {"x", "y", "z", "vx", "vy", "mass"}) header += std::string("property float ") + name + "\n";
    header += "property char generation\nproperty char kind\n";
    for (const char* name : {"axis0_x", "axis0_y", "axis1_x", "axis1_y", "stretch0", "stretch1"})
        header += std::string("property float ") + name + "\n";
    header += "end_header\n";
    // 12 floats and 2 bytes a particle.
    char* p = grow(out.data, particles.count * (12 * 4 + 2));
    // A record is 50 bytes without padding: mass at 20, generation at 24, kind at 25, axis0_x at
    // 26 and stretch0 at 42. Ten particles make 500 bytes.
    for (std::size_t k = 0; k < particles.count; ++k) {
        storeFloat(p, particles.position[2 * k]);
        storeFloat(p, particles.position[2 * k + 1]);
        storeFloat(p, 0.0f);
        storeFloat(p, particles.velocity[2 * k]);
        storeFloat(p, particles.velocity[2 * k + 1]);
        storeFloat(p, particles.mass[k]);
        storeInt8(p, particles.generation[k]);
        storeInt8(p, particles.kind[k]);
        for (int a = 0; a < 2; ++a)
            for (int c = 0; c < 2; ++c) storeFloat(p, particles.axis[a][2 * k + c]);
        storeFloat(p, particles.stretch[2 * k]);
        storeFloat(p, particles.stretch[2 * k + 1]);
    }
}

void csvParticles(const Particles& particles, FileBytes& out) {
    out.clear();
    std::string& text = out.head;
    text = "x,y,vx,vy,mass,generation,kind,axis0_x,axis0_y,axis1_x,axis1_y,stretch0,stretch1\n";
    // At most 15 characters for each of the 11 floats, as in -1.17549435e-38, and 4 for each of
    // the 2 signed bytes, with 12 commas and a newline, make 186, so a row fits with its
    // terminator.
    char row[320];
    // Spells out the widening to double that a float argument of snprintf undergoes anyway; no
    // value changes. The signed bytes likewise arrive as int, which %d expects.
    const auto f = [](float v) { return static_cast<double>(v); };
    for (std::size_t k = 0; k < particles.count; ++k) {
        const int length = std::snprintf(
            row, sizeof row, "%.9g,%.9g,%.9g,%.9g,%.9g,%d,%d,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
            f(particles.position[2 * k]), f(particles.position[2 * k + 1]), f(particles.velocity[2 * k]),
            f(particles.velocity[2 * k + 1]), f(particles.mass[k]), particles.generation[k], particles.kind[k],
            f(particles.axis[0][2 * k]), f(particles.axis[0][2 * k + 1]), f(particles.axis[1][2 * k]),
            f(particles.axis[1][2 * k + 1]), f(particles.stretch[2 * k]), f(particles.stretch[2 * k + 1]));
        text.append(row, static_cast<std::size_t>(length));
    }
}

}  // namespace brisel::io
