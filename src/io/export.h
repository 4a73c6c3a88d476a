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

// Writes steps of a world into one folder. In vtk each step is three files,
// particles_NNNNNN.vtp, grid_NNNNNN.vti and surface_NNNNNN.vtp, and then
// brisel.pvd lists every step exported so far with its simulated time, so
// that whenever the run stops the collection is whole and lists only steps
// whose files are all there. A step after every listed one is added in
// place: its entries and the closing tags, written over the old closing
// tags in one write, so the file is whole before and after it. Any other
// change (a step exported again, as after a window reset, which replaces
// its files and entries) writes the collection anew under a temporary name
// and renames it over the old one. (A rename over the old file took about
// 3 ms on a busy ext4 disk, twenty times the rest of an export at grid 40.)
// The one write can be cut only by a kill while it runs.
class Exporter {
public:
    Exporter(std::string folder, Format format);

    // Writes the world as it stands as step `step`. Returns false with a
    // one-line message naming the file if a file cannot be written.
    bool write(const World& world, long long step, std::string& error);

    // For a run that goes on from a state saved at step `step` (vtk): the
    // collection already in the folder keeps its steps up to that one whose
    // files are all there, so that it still shows the run from its start.
    // Nothing is kept from a folder without a collection.
    void continueFrom(long long step);

    // The names (without the folder) of the files the last write wrote.
    const std::vector<std::string>& written() const { return written_; }

    const std::string& folder() const { return folder_; }
    Format format() const { return format_; }

private:
    // Writes a file of the folder; `replace` writes it under a temporary
    // name first and renames it over the old one.
    bool save(const std::string& name, const FileBytes& bytes, bool replace, std::string& error);
    // Adds the entries of `step` to the collection this exporter wrote
    // last, in place. False if the file is not as it left it.
    bool appendToCollection(long long step, const std::string& time);

    std::string folder_;
    Format format_;
    Particles particles_;
    std::vector<float> segments_;
    FileBytes bytes_;
    std::vector<std::string> written_;
    // The steps the collection lists, ascending, with their times (vtk).
    struct Listed {
        long long step;
        std::string time;
    };
    std::vector<Listed> steps_;
    std::vector<CollectionEntry> entries_;
    // The size of the collection as this exporter last wrote it (0: not yet).
    long long collection_bytes_ = 0;
};

}  // namespace brisel::io
