// Exports of a run's state into a folder, one set of files per exported
// step, for other programs to read: VTK XML files and a ParaView collection
// (vtk), binary PLY (ply) or CSV (csv) of the particles.
#pragma once

#include <string>
#include <vector>

#include "io/formats.h"
#include "io/snapshot.h"

namespace brisel {
struct World;
}

namespace brisel::io {

enum class Format { vtk, ply, csv };

// "vtk", "ply" or "csv".
const char* formatName(Format format);

// The folder made if it is missing (with any missing parents, as mkdir -p)
// and checked: it must be a folder that takes a new file. Returns false
// with a one-line message otherwise.
bool prepareFolder(const std::string& folder, std::string& error);

// "particles_000123.vtp": the stem, the step with at least 6 digits, the
// extension.
std::string stepFileName(const char* stem, long long step, const char* extension);

// The name of the ParaView collection an export in vtk writes.
inline constexpr const char* collection_name = "brisel.pvd";

// Writes steps of a world into one folder. A file is written under a
// temporary name and then renamed, so a reader (or a run that stops) never
// sees half a file. In vtk each step is three files, particles_NNNNNN.vtp,
// grid_NNNNNN.vti and surface_NNNNNN.vtp, and brisel.pvd is written anew
// after every step listing every step exported so far with its simulated
// time, so it is valid whenever the run stops. A step exported again (a
// window reset starts counting anew) replaces its files and its entries.
class Exporter {
public:
    Exporter(std::string folder, Format format);

    // Writes the world as it stands as step `step`. Returns false with a
    // one-line message naming the file if a file cannot be written.
    bool write(const World& world, long long step, std::string& error);

    // The names (without the folder) of the files the last write wrote.
    const std::vector<std::string>& written() const { return written_; }

    const std::string& folder() const { return folder_; }
    Format format() const { return format_; }

private:
    bool save(const std::string& name, const std::string& bytes, std::string& error);

    std::string folder_;
    Format format_;
    Particles particles_;
    std::vector<float> segments_;
    std::string bytes_;
    std::vector<std::string> written_;
    std::vector<long long> steps_;  // exported so far, ascending (vtk)
    std::vector<CollectionEntry> entries_;
};

}  // namespace brisel::io
