// The file formats of an export, each built in memory as the bytes of one
// file. Binary values are written little-endian whatever the machine, each
// value in the type the program keeps it in (float as 32-bit, double as
// 64-bit IEEE, the flags as signed bytes), so a reader gets back exactly
// the program's values.
#pragma once

#include <string>
#include <vector>

#include "io/snapshot.h"
#include "io/step_time.h"

namespace brisel {
struct World;
}

namespace brisel::io {

// The bytes of one file in three pieces written one after the other: a VTK
// file's XML, its appended data and its closing tags (a PLY or CSV file
// uses the first two), so that the data is never copied to follow the XML.
// An exporter keeps one, so that its memory serves every file.
struct FileBytes {
    std::string head;
    std::string data;
    std::string tail;
    void clear() {
        head.clear();
        data.clear();
        tail.clear();
    }
};

// VTK XML PolyData (.vtp) of the particles: points (z = 0), one vertex
// cell per particle, and point data velocity (3 components, z = 0), mass,
// generation, kind, axis0, axis1 (3 components, z = 0) and stretch (2
// components); field data TimeValue. Raw appended binary data.
void vtkParticles(const Particles& particles, long long step, const StepTime& time, FileBytes& out);

// VTK XML ImageData (.vti) of the n x n cells of the unit square (points
// 0 … n on each axis, spacing 1/n), cell data p, L, SL, A (Int8) and
// velocity at the cell centres (3 components, z = 0); field data TimeValue.
void vtkGrid(const World& world, long long step, const StepTime& time, FileBytes& out);

// VTK XML PolyData (.vtp) of outline segments (x0, y0, x1, y1 each): two
// points (z = 0) and one line cell per segment; field data TimeValue.
void vtkBoundary(const std::vector<float>& segments, long long step, const StepTime& time, FileBytes& out);

// One file of a VTK collection (.pvd): a data set of a time step.
struct CollectionEntry {
    std::string time;  // the step's simulated time, seconds (StepTime::text)
    int part = 0;
    std::string name;  // what ParaView calls the block
    std::string file;  // relative to the collection file
};
// The whole collection: its head, the entries' lines (in data) and the
// closing tags (in tail).
void vtkCollection(const std::vector<CollectionEntry>& entries, FileBytes& out);
// The lines of entries, appended to out.
void vtkCollectionLines(const std::vector<CollectionEntry>& entries, std::string& out);
// The closing tags that end a collection file.
const std::string& vtkCollectionTail();

// Binary little-endian PLY of the particles: vertex properties x, y, z
// (z = 0), vx, vy, mass, generation, kind, axis0_x, axis0_y, axis1_x,
// axis1_y, stretch0, stretch1 (float, and char for generation and kind).
void plyParticles(const Particles& particles, long long step, const StepTime& time, FileBytes& out);

// CSV of the particles: a header row and one row per particle with the
// PLY's columns but z; floats printed with 9 significant digits, enough
// for every float to read back as itself.
void csvParticles(const Particles& particles, FileBytes& out);

}  // namespace brisel::io
