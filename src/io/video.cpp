/*
 * Counts the frames due at each simulation step and streams raw pictures to an ffmpeg child
 * process. VideoWriter::open() checks the request, starts the child and keeps the write end of a
 * pipe; frame() fills that pipe, and close() ends the input, collects the exit status and reads
 * the messages. A failed frame() closes the video itself, so open() must succeed again before more
 * frames are taken. On Windows, open() only checks the request and then reports that recording is
 * unavailable.
 */
#include "io/video.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace brisel::io {

// next_ is the first frame not yet handed out. At 30 fps and 0.006 s a step, step 0 yields one
// frame, steps 1 to 5 none and step 6 one; a jump from step 0 straight to 12 yields two, those of
// steps 6 and 11.
int FrameClock::due(long long step) {
    int count = 0;
    while (time_.nearestStep(next_, fps_) <= step) {
        ++next_;
        ++count;
    }
    return count;
}

bool videoKindOf(const std::string& path, VideoKind& kind) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of("/\\");
    // The dot must lie in the last path component, with something on both sides of it:
    // "runs.v2/out", "out." and "dir/.mp4" are all turned down, and kind is left untouched.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size() || dot == 0 ||
        (slash != std::string::npos && dot == slash + 1))
        return false;
    std::string extension = path.substr(dot + 1);
    // tolower() is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast to unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "mp4") {
        kind = VideoKind::mp4;
        return true;
    }
    if (extension == "gif") {
        kind = VideoKind::gif;
        return true;
    }
    return false;
}

namespace {

// What a video can be asked for, whatever starts ffmpeg.
bool checkVideo(const std::string& path, int width, int height, VideoKind& kind, std::string& error) {
    if (!videoKindOf(path, kind)) {
        error = path + ": a video file must end in .mp4 or .gif";
        return false;
    }
    // The evenness rule needs the kind found just above: 101 x 75 passes for a GIF but not for an
    // MP4.
    if (width <= 0 || height <= 0 || (kind == VideoKind::mp4 && (width % 2 != 0 || height % 2 != 0))) {
        error = "cannot record " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels (H.264 needs an even width and height)";
        return false;
    }
    return true;
}

}  // namespace

#ifdef _WIN32

bool videoSupported() { return false; }

VideoWriter::~VideoWriter() {}

bool VideoWriter::open(const std::string& path, int width, int height, int, bool, int, std::string& error) {
    VideoKind kind;
    if (!checkVideo(path, width, height, kind, error)) return false;
    error = "this build cannot record videos (it starts ffmpeg with posix_spawn, which Windows lacks)";
    return false;
}

bool VideoWriter::frame(const unsigned char*, std::string& error) {
    error = "no video is open";
    return false;
}

bool VideoWriter::close(std::string& error) {
    error.clear();
    return true;
}

#else

namespace {

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Writes all of `data` to the pipe. A reader that has gone makes the write
// fail with EPIPE instead of ending the program: SIGPIPE is held back in
// this thread for the write, and a SIGPIPE the write raised is taken off
// the pending signals again before it is let through.
bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Noted before the write, so that a SIGPIPE already waiting for some other reason is not
    // swallowed below.
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool ok = true;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A write to a pipe may take only part of the data, so the loop goes on from the first
        // byte not yet taken.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    // The signal calls below may change errno, and frame() reads it after this function returns to
    // explain the failure.
    const int saved = errno;
    if (!ok && !was_pending) {
        sigpending(&pending);
        int taken = 0;
        if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_signal, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return ok;
}

// The last line ffmpeg wrote to its messages, on one line.
std::string lastMessage(int fd) {
    std::string text;
    // The descriptor shares its file offset with the child's standard error, so after ffmpeg has
    // written it stands at the end and must be rewound. Without a message file (fd is -1) the
    // result is empty.
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    const std::size_t start = text.find_last_of("\r\n");
    if (start != std::string::npos) text.erase(0, start + 1);
    std::string out;
    for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    return out;
}

}  // namespace

bool videoSupported() { return true; }

VideoWriter::~VideoWriter() {
    std::string ignored;
    close(ignored);
}

bool VideoWriter::open(const std::string& path, int width, int height, int channels, bool bottom_up, int fps,
                       std::string& error) {
    std::string ignored;
    // An earlier video is finished first, even if the new request is then refused, and its failure
    // is not reported.
    close(ignored);
    VideoKind kind;
    if (!checkVideo(path, width, height, kind, error)) return false;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The trailing comma lets the flip be put in front of either filter chain below.
    const std::string flip = bottom_up ? "vflip," : "";
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y"};
    // The input: raw frames on standard input.
    const std::string pixels = channels == 4 ? "rgba" : "rgb24";
    // ffmpeg applies options to the next file named, so the raw format, size and rate must come
    // before "-i"; those added after it describe the output.
    args.insert(args.end(), {"-f", "rawvideo", "-pixel_format", pixels, "-video_size", size});
    args.insert(args.end(), {"-framerate", std::to_string(fps), "-i", "pipe:0"});
    if (kind == VideoKind::mp4) {
        // yuv420p is what players expect of H.264.
        args.insert(args.end(), {"-vf", flip + "format=yuv420p", "-c:v", "libx264", "-preset", "medium", "-crf", "18",
                                 "-movflags", "+faststart", "-f", "mp4"});
    } else {
        // A palette of each frame's own colours: the pictures hold a few
        // dozen, so a GIF shows them without dithering.
        args.insert(args.end(), {"-vf", flip + "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1",
                                 "-f", "gif"});
    }
    args.push_back("file:" + path);
    // argv points into the strings of args, so args must not change or go away before the spawn.
    // The null pointer marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) {
        error = std::string("cannot make a pipe for ffmpeg: ") + std::strerror(errno);
        return false;
    }
    // Were the child to inherit the write end, its input would never end and close() would wait
    // forever. The copy that dup2 makes on descriptor 0 does not carry the flag, so ffmpeg keeps
    // its input.
    closeOnExec(fds[0]);
    closeOnExec(fds[1]);
    std::FILE* messages = std::tmpfile();
    // The duplicate keeps the unnamed file alive after fclose(). If no file could be made, ffmpeg
    // inherits this program's standard error and failures are reported without its text.
    const int messages_fd = messages != nullptr ? ::dup(::fileno(messages)) : -1;
    if (messages != nullptr) std::fclose(messages);
    if (messages_fd >= 0) closeOnExec(messages_fd);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (messages_fd >= 0) posix_spawn_file_actions_adddup2(&actions, messages_fd, 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    // The parent gives up its read end as well; otherwise a write after ffmpeg's death would not
    // fail with EPIPE and could block on a full pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // posix_spawnp returns the error number itself, so errno is not consulted. The members are
    // still unset here, and isOpen() stays false.
    if (spawned != 0) {
        ::close(fds[1]);
        if (messages_fd >= 0) ::close(messages_fd);
        error = std::string("cannot start ffmpeg: ") + std::strerror(spawned) +
                (spawned == ENOENT ? " (it is not on the PATH; on Debian: apt-get install ffmpeg)" : "");
        return false;
    }
    path_ = path;
    width_ = width;
    height_ = height;
    channels_ = channels;
    frames_ = 0;
    pid_ = pid;
    pipe_ = fds[1];
    messages_ = messages_fd;
    return true;
}

bool VideoWriter::frame(const unsigned char* pixels, std::string& error) {
    if (!isOpen()) {
        error = "no video is open";
        return false;
    }
    // The cast comes first so that the whole product is computed in size_t: 1920 x 1080 x 3 is
    // 6,220,800 bytes.
    const std::size_t size = static_cast<std::size_t>(width_) * height_ * channels_;
    if (writeAll(pipe_, pixels, size)) {
        ++frames_;
        return true;
    }
    // Saved before close(), whose own system calls can overwrite errno. After that close() the
    // writer is no longer open.
    const int why = errno;
    std::string message;
    close(message);
    // ffmpeg has gone: its own account says why.
    error = !message.empty() ? message : "ffmpeg stopped taking frames: " + std::string(std::strerror(why));
    return false;
}

// Closing the pipe is what tells ffmpeg that the video is complete, so it must come before the
// wait. With nothing open this succeeds at once, which lets open() and the destructor call it
// freely.
bool VideoWriter::close(std::string& error) {
    error.clear();
    if (!isOpen()) return true;
    ::close(pipe_);
    pipe_ = -1;
    int status = 0;
    pid_t waited;
    // A signal handler can interrupt the wait, which is then repeated so that the child is still
    // collected.
    do {
        waited = ::waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    pid_ = -1;
    // Read only after the child has ended, when its messages are complete.
    const std::string message = lastMessage(messages_);
    if (messages_ >= 0) ::close(messages_);
    messages_ = -1;
    if (waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (waited > 0 && WIFEXITED(status))
        error = "ffmpeg failed with status " + std::to_string(WEXITSTATUS(status));
    else if (waited > 0 && WIFSIGNALED(status))
        error = "ffmpeg ended by signal " + std::to_string(WTERMSIG(status));
    else
        error = "ffmpeg could not be waited for";
    if (!message.empty()) error += ": " + message;
    return false;
}

#endif

}  // namespace brisel::io
