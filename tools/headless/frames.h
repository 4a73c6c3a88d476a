// Pictures of a headless run: the window's drawing, rendered off-screen at
// the step's drawing point and saved as PNG or BMP files.
#pragma once

#include <string>

#include "options.h"

namespace frames {

// Pictures are the window's size.
constexpr int width = 500;
constexpr int height = 500;

// Makes the folder, with its parents, when it is missing; it must then be a
// folder that accepts a new file. Returns false with a message otherwise.
bool checkFolder(const std::string& folder, std::string& error);

// Opens the off-screen context, sets the view and blending the window uses
// and installs the drawing hook that saves folder/frame_NNNNNN.png (or
// .bmp; see setLastStep for the width of the number) on every step that is
// a multiple of `every`. Returns false with a message if no context can be
// made.
bool start(const std::string& folder, int every, headless::FrameFormat format, std::string& error);

// The file of --video: its folder must exist and accept a new file.
// Returns false with a message otherwise.
bool checkVideoFile(const std::string& path, std::string& error);

// Starts a video of the same pictures (opening the off-screen context if
// start has not): ffmpeg writes `path`, and frame k shows the step nearest
// to k / fps seconds of simulated time. Returns false with a message if
// there is no context or ffmpeg cannot be started.
bool startVideo(const std::string& path, int fps, std::string& error);

// Draws the state the run starts from, at step `first_step` (the scene as
// set up, at 0, or a loaded state): the video's frame 0, as the window shows
// it before its first step. The video's clock counts from that step, at
// `step_seconds` of simulated time a step (the world's, once the options
// are applied).
void drawSetUp(int first_step, double step_seconds);

// Ends the video and waits for ffmpeg to finish its file. Returns false
// with a message if it could not. Nothing to do without a video.
bool finishVideo(std::string& error);

// Frames of the video so far.
long long videoFrames();

// The step the next flip2d::display() performs (1-based).
void setStep(int step);

// The largest step of the run: file names pad the step to its digits (at
// least 6), so that they sort in step order.
void setLastStep(int step);

// Whether the last step's picture or video frame could not be saved, and
// why (a message that names the option, --frames or --video).
bool failed(std::string& error);

// Milliseconds the last step spent drawing, reading back and saving its
// picture (0 when it saved none).
double lastCaptureMs();

// Name of the off-screen platform and renderer.
std::string renderer();

}  // namespace frames
