/*
 * Saves a simulation step into a folder, either as one PLY or CSV file of particles or as three
 * VTK files plus a collection file listing the saved steps with their times. For each file, write
 * has a formatter fill the shared buffer bytes_ and passes it to save, so a buffer must be saved
 * before the next formatter runs. steps_ stays sorted by step and is the source from which the
 * collection is rebuilt. collection_bytes_ remembers the length of the collection last written,
 * which lets a newer step be appended in place, and zero forces a full rewrite. Calling
 * continueFrom before the first write keeps an earlier run's steps listed.
 */
#include "io/export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#else
#include <process.h>
#endif

#include "sim/world.h"

namespace brisel::io {

namespace fs = std::filesystem;

namespace {

// Goes into the probe file's name, so two processes on one machine preparing the same folder do
// not delete each other's probe.
int processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// An empty folder leaves the name relative to the current directory; "out" and "out/" both give
// "out/name".
std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

const char* formatName(Format format) {
    switch (format) {
        case Format::vtk: return "vtk";
        case Format::ply: return "ply";
        case Format::csv: return "csv";
    }
    return "vtk";
}

bool prepareFolder(const std::string& folder, std::string& error) {
    std::error_code code;
    const fs::file_status status = fs::status(folder, code);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            error = folder + " exists and is not a folder";
            return false;
        }
    } else if (!fs::create_directories(folder, code) && code) {
        // create_directories also returns false without an error when it had nothing to create, so
        // failure needs the code to be set as well.
        error = "cannot make folder " + folder + ": " + code.message();
        return false;
    }
    // Creating a file is the only test that holds for every user (root
    // passes any permission check) and every file system (read-only
    // mounts).
    const std::string probe = joined(folder, ".brisel-export-probe-" + std::to_string(processId()));
    std::FILE* file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot write into folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    std::remove(probe.c_str());
    return true;
}

// The step padded by hand: the Windows C runtime's printf may not know
// %lld.
std::string stepFileName(const char* stem, long long step, const char* extension) {
    std::string digits = std::to_string(step);
    // Step 42 becomes 000042, while 1234567 stays whole. The size test also keeps the unsigned
    // subtraction from wrapping.
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return std::string(stem) + "_" + digits + "." + extension;
}

Exporter::Exporter(std::string folder, Format format) : folder_(std::move(folder)), format_(format) {}

// With replace, the bytes go to a .part file that is renamed over the old one only after a
// successful close, so a failed write leaves the old file in place. Without it, the file is
// written directly under its name. written_ gains the name only on success.
bool Exporter::save(const std::string& name, const FileBytes& bytes, bool replace, std::string& error) {
    const std::string path = joined(folder_, name);
    const std::string target = replace ? path + ".part" : path;
    errno = 0;
    std::FILE* file = std::fopen(target.c_str(), "wb");
    bool ok = file != nullptr;
    // Once ok is false the remaining pieces are skipped, so a null file is never written to; an
    // empty piece counts as written.
    for (const std::string* piece : {&bytes.head, &bytes.data, &bytes.tail})
        ok = ok && std::fwrite(piece->data(), 1, piece->size(), file) == piece->size();
    // Taken before fclose, which may change errno.
    int why = errno;
    // The close flushes buffered bytes, so it can be the first call to fail. It stands before the
    // test of ok so that the file is closed after a failed write too.
    if (file != nullptr && std::fclose(file) != 0 && ok) {
        ok = false;
        why = errno;
    }
    std::error_code code;
    if (ok && replace) {
        fs::rename(target, path, code);
#ifdef _WIN32
        // Where a rename does not replace a file, the old one goes first.
        if (code && fs::exists(path)) {
            fs::remove(path, code);
            if (!code) fs::rename(target, path, code);
        }
#endif
    }
    if (!ok || code) {
        // A file that could not be opened is left alone; after a failed rename it is the .part
        // file that goes.
        if (file != nullptr) std::remove(target.c_str());
        error = "cannot write " + path + ": " +
                (code ? code.message() : std::string(why != 0 ? std::strerror(why) : "write failed"));
        return false;
    }
    written_.push_back(name);
    return true;
}

namespace {

// The index is the part number used in the collection entries and by partExtension, which expects
// the grid at 1.
const char* const collection_parts[3] = {"particles", "grid", "surface"};

const char* partExtension(int part) { return part == 1 ? "vti" : "vtp"; }

}  // namespace

namespace {

// The value of attribute `name` in the XML element text `element`, or "".
std::string attribute(const std::string& element, const std::string& name) {
    // The leading space keeps a name from matching the end of a longer attribute name.
    const std::string key = " " + name + "=\"";
    const std::size_t at = element.find(key);
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + key.size(), end = element.find('"', start);
    return end == std::string::npos ? std::string() : element.substr(start, end - start);
}

}  // namespace

// Takes over only steps up to the given one whose three files all exist; later ones drop out of
// the list, but their files stay. Steps already in steps_ keep their entry.
void Exporter::continueFrom(long long step) {
    if (format_ != Format::vtk) return;
    std::FILE* file = std::fopen(joined(folder_, collection_name).c_str(), "rb");
    if (file == nullptr) return;
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    // The data sets of the particle files it lists, one a line:
    // file="particles_NNNNNN.vtp" and their timestep.
    for (std::size_t at = text.find("<DataSet "); at != std::string::npos; at = text.find("<DataSet ", at + 1)) {
        const std::string element = text.substr(at, text.find('>', at) - at);
        const std::string name = attribute(element, "file"), time = attribute(element, "timestep");
        const std::string stem = "particles_";
        if (name.compare(0, stem.size(), stem) != 0 || name.size() < stem.size() + 5 || time.empty()) continue;
        // The length test above leaves room for at least one digit, so this cannot wrap:
        // particles_000123.vtp has 20 characters, and 20 - 10 - 4 leaves the six digits.
        const std::string digits = name.substr(stem.size(), name.size() - stem.size() - 4);
        // At most 18 characters, all digits, always fit a long long, so stoll below cannot throw.
        if (name.compare(name.size() - 4, 4, ".vtp") != 0 || digits.empty() || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long long listed = std::stoll(digits);
        const auto place = std::lower_bound(steps_.begin(), steps_.end(), listed,
                                            [](const Listed& l, long long s) { return l.step < s; });
        if (listed > step || (place != steps_.end() && place->step == listed)) continue;
        bool whole = true;
        for (int part = 0; part < 3; ++part)
            whole = whole && fs::is_regular_file(
                                 joined(folder_, stepFileName(collection_parts[part], listed, partExtension(part))));
        if (whole) steps_.insert(place, {listed, time});
    }
}

// Stops at the first file that fails, with written_ naming those finished before it. A VTK step
// enters steps_ only after its three files are saved; if the collection then fails, the step stays
// there and the next full rewrite lists it.
bool Exporter::write(const World& world, long long step, std::string& error) {
    written_.clear();
    gatherParticles(world, particles_);
    const StepTime time(world.step);
    switch (format_) {
        case Format::ply:
            plyParticles(particles_, step, time, bytes_);
            return save(stepFileName("particles", step, "ply"), bytes_, false, error);
        case Format::csv:
            csvParticles(particles_, bytes_);
            return save(stepFileName("particles", step, "csv"), bytes_, false, error);
        case Format::vtk: break;
    }
    std::string names[3];
    for (int part = 0; part < 3; ++part) names[part] = stepFileName(collection_parts[part], step, partExtension(part));
    vtkParticles(particles_, step, time, bytes_);
    if (!save(names[0], bytes_, false, error)) return false;
    vtkGrid(world, step, time, bytes_);
    if (!save(names[1], bytes_, false, error)) return false;
    gatherBoundary(world.SL, world.grid.n, segments_);
    vtkBoundary(segments_, step, time, bytes_);
    if (!save(names[2], bytes_, false, error)) return false;
    // The collection lists the step once its files are all there.
    const bool last = steps_.empty() || step > steps_.back().step;
    // With steps 10, 20 and 30 listed, writing 20 again only replaces its time, and 25 goes in
    // before 30. Neither is last, so both lead to a full rewrite.
    const auto at =
        std::lower_bound(steps_.begin(), steps_.end(), step, [](const Listed& l, long long s) { return l.step < s; });
    if (at != steps_.end() && at->step == step)
        at->time = time.text(step);
    else
        steps_.insert(at, {step, time.text(step)});
    // A failed append falls through to the rewrite, which replaces the file from steps_.
    if (last && collection_bytes_ > 0 && appendToCollection(step, time.text(step))) {
        written_.push_back(collection_name);
        return true;
    }
    entries_.clear();
    for (const Listed& s : steps_)
        for (int part = 0; part < 3; ++part)
            entries_.push_back({s.time, part, collection_parts[part],
                                stepFileName(collection_parts[part], s.step, partExtension(part))});
    vtkCollection(entries_, bytes_);
    if (!save(collection_name, bytes_, true, error)) {
        // Keeps later steps from appending until a full rewrite has succeeded.
        collection_bytes_ = 0;
        return false;
    }
    collection_bytes_ = static_cast<long long>(bytes_.head.size() + bytes_.data.size() + bytes_.tail.size());
    return true;
}

// Overwrites the closing tags with the new step's lines followed by the same tags. If the length
// or the tags differ from what was left there, it returns false before writing anything.
bool Exporter::appendToCollection(long long step, const std::string& time) {
    entries_.clear();
    for (int part = 0; part < 3; ++part)
        entries_.push_back(
            {time, part, collection_parts[part], stepFileName(collection_parts[part], step, partExtension(part))});
    std::string& text = bytes_.data;
    text.clear();
    vtkCollectionLines(entries_, text);
    const std::string& tail = vtkCollectionTail();
    text += tail;
    // This mode neither creates nor truncates the file.
    std::FILE* file = std::fopen(joined(folder_, collection_name).c_str(), "r+b");
    if (file == nullptr) return false;
    // The file must end in the closing tags, where this exporter left them.
    const long closing = static_cast<long>(collection_bytes_ - static_cast<long long>(tail.size()));
    char old[64];
    // One buffer for the whole text, so that it goes out in one write when
    // the file is closed.
    bool ok = std::setvbuf(file, nullptr, _IOFBF, text.size() + 1) == 0 && std::fseek(file, 0, SEEK_END) == 0 &&
              std::ftell(file) == collection_bytes_ && std::fseek(file, closing, SEEK_SET) == 0 &&
              tail.size() < sizeof old && std::fread(old, 1, tail.size(), file) == tail.size() &&
              tail.compare(0, tail.size(), old, tail.size()) == 0;
    // Returns to the start of the tags just read; C also requires a repositioning between reading
    // and writing on one stream.
    if (ok) ok = std::fseek(file, closing, SEEK_SET) == 0;
    if (ok) ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fclose(file) == 0 && ok;
    // The old tags were overwritten, so only the new lines add length: 1000 bytes with a 30-byte
    // tail and 200 bytes of lines are written from 970 and end at 1200.
    if (ok) collection_bytes_ += static_cast<long long>(text.size() - tail.size());
    return ok;
}

}  // namespace brisel::io
