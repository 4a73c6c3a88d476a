// Videos of a run: pictures handed to the ffmpeg program on a pipe, as raw
// pixels, and encoded as H.264 in an MP4 file or as an animated GIF. The
// frames follow simulated time: frame k shows the step nearest to k / fps
// seconds, so that the video plays as fast as the liquid really moves.
#pragma once

#include <string>

#include "io/step_time.h"

namespace brisel::io {

// --video-fps: its default and bounds.
inline constexpr int default_video_fps = 30;
inline constexpr int min_video_fps = 1;
inline constexpr int max_video_fps = 240;

// Which frames a video takes at each step shown, the steps given in
// ascending order from 0: every frame not yet taken whose step has come.
// Frame k shows the step nearest to k / fps seconds (StepTime::nearestStep):
// at 30 fps and 0.006 s a step, steps 0, 6, 11, 17, 22, 28, … Above one
// frame a step (166.7 fps at 0.006 s) some steps fill two frames.
class FrameClock {
public:
    explicit FrameClock(int fps, StepTime time = StepTime()) : fps_(fps), time_(time) {}
    // Frames due now that step `step` is on screen.
    int due(long long step);
    // Frames handed out so far.
    long long frames() const { return next_; }

private:
    int fps_;
    StepTime time_;
    long long next_ = 0;
};

enum class VideoKind { mp4, gif };

// The kind a file name asks for by its extension, .mp4 or .gif in any
// case; false for any other name.
bool videoKindOf(const std::string& path, VideoKind& kind);

// Whether this build can record (it starts ffmpeg with posix_spawn, which
// the Windows build lacks).
bool videoSupported();

// One video being written by an ffmpeg process of its own. ffmpeg is
// started with an argument vector, not through a shell, and is given the
// file name as "file:NAME", so no name can change what it is asked to do;
// its standard output goes nowhere and its messages are kept to report a
// failure in one line.
class VideoWriter {
public:
    VideoWriter() = default;
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;
    // Closes an open video (ignoring a failure: call close() to see it).
    ~VideoWriter();

    // Starts ffmpeg writing `path` (its kind from the extension) from
    // frames of width x height pixels, `channels` bytes a pixel (3: RGB,
    // 4: RGBA, alpha ignored), rows bottom first when `bottom_up` (as
    // glReadPixels gives them), at `fps` frames a second. H.264 needs an
    // even width and height. Returns false with a one-line message if
    // ffmpeg cannot be started.
    bool open(const std::string& path, int width, int height, int channels, bool bottom_up, int fps,
              std::string& error);
    // Hands one frame of width * height * channels bytes to ffmpeg.
    // Returns false with ffmpeg's last message if it has stopped.
    bool frame(const unsigned char* pixels, std::string& error);
    // Ends the video and waits for ffmpeg to finish the file. Returns false
    // with ffmpeg's last message if it did not.
    bool close(std::string& error);

    bool isOpen() const { return pid_ > 0; }
    long long frames() const { return frames_; }
    const std::string& path() const { return path_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::string path_;
    int width_ = 0;
    int height_ = 0;
    int channels_ = 3;
    long long frames_ = 0;
    int pid_ = -1;
    int pipe_ = -1;
    int messages_ = -1;  // ffmpeg's standard error, a file without a name
};

}  // namespace brisel::io
