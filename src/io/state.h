// Saved states: everything a world keeps between two steps, written to a
// file and read back, so that a run can stop and go on later, in another
// process, with the results it would have given had it gone on at once.
// The format (versioned, little-endian, with a CRC-32) is described in
// docs/state-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel {
struct World;
}

namespace brisel::io {

// The format version this program writes, and the newest it reads.
constexpr std::uint32_t state_version = 3;

// Why a state could not be read or written: what() is one line.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The state of `world` as the bytes of a state file. Only between steps.
// Throws StateError if the world breaks an invariant the format relies on
// (its bins do not hold every particle once, in list order).
std::vector<unsigned char> encodeState(const World& world);

// Makes `world` the world that `bytes` hold: grid size, particles with
// their shares, bins, grids, random stream, switches, scene, step count.
// Everything is read and checked first; a file that is truncated, damaged,
// foreign, of a newer version or inconsistent throws StateError and leaves
// the world as it was. The hooks (drawing, stages) stay the world's own.
void decodeState(const std::vector<unsigned char>& bytes, World& world);

// Writes the state to `path` through a temporary file beside it, renamed
// over `path` once complete, so that a run stopped while saving never
// leaves half a state under the name. Throws StateError.
void saveState(const World& world, const std::string& path);

// Reads `path` (a regular file; a folder, a FIFO or a device is refused
// before it is opened) and decodes it into `world`. Throws StateError.
void loadState(const std::string& path, World& world);

// Whether a state can be saved to `path` at all: not a folder, in a folder
// that exists and (where the system says) may be written. Checked before a
// run, so that a long run does not fail only at its end. Throws StateError.
void checkSaveTarget(const std::string& path);

// `path` with the step in its name before the extension, zero-padded to
// `digits`: run.state and 300 with 6 digits give run_000300.state.
std::string numberedName(const std::string& path, long long step, int digits = 6);

// CRC-32 (the one of zlib, PNG and Ethernet: reflected polynomial
// 0xEDB88320, initial and final complement) of `size` bytes, continuing
// from `crc` (0 to start).
std::uint32_t crc32(const unsigned char* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace brisel::io
