"""brisel-headless --video read back with ffprobe and ffmpeg: frame count,
size, rate and duration of MP4 and GIF videos, frames that are the pictures
--frames draws of the steps nearest to real time, file names that no shell
ever sees, and the one-line errors when ffmpeg is missing or fails.
Exits 77 (skipped) when the build has no picture support.

Usage: test_video.py BUILD_DIR [unittest arguments]
"""
import json
import tempfile
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brisel_run  # noqa: E402

W = H = 500


def nearest_steps(steps, fps):
    """The step each frame shows: frame k the step nearest to k / fps s at
    6 ms a step (half-way rounds up), as long as that step was run."""
    shown, k = [], 0
    while True:
        exact = 1000 * k / (6 * fps)
        step = int(exact + 0.5)
        if step > steps:
            return shown
        shown.append(step)
        k += 1


def probe(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height,nb_read_frames,r_frame_rate:format=duration",
                           "-of", "json", path], capture_output=True, text=True, check=True)
    info = json.loads(done.stdout)
    stream = info["streams"][0]
    return (stream["codec_name"], stream["width"], stream["height"], int(stream["nb_read_frames"]),
            stream["r_frame_rate"], float(info["format"]["duration"]))


def pixels(*args):
    """RGB bytes of one picture that ffmpeg decodes."""
    return subprocess.run(["ffmpeg", "-v", "error", *args, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                           "-"], capture_output=True, check=True).stdout


def video_frame(path, k):
    return pixels("-i", path, "-vf", f"select=eq(n\\,{k})")


def mean_difference(a, b):
    assert len(a) == len(b) == W * H * 3
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


class Videos(unittest.TestCase):
    """A run of 120 steps with every picture saved, and its videos."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="brisel-video-")
        cls.frames = os.path.join(cls.work, "frames")
        os.mkdir(cls.frames)
        cls.mp4 = os.path.join(cls.work, "run.mp4")
        cls.gif = os.path.join(cls.work, "run.gif")
        brisel_run.run_ok("--steps", "120", "--every", "120", "--frames", cls.frames, "--frame-every", "1",
                          "--video", cls.mp4)
        brisel_run.run_ok("--steps", "120", "--every", "120", "--video", cls.gif)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def picture(self, step):
        return pixels("-i", os.path.join(self.frames, f"frame_{step:06d}.png"))

    def test_mp4_plays_the_run_in_real_time(self):
        shown = nearest_steps(120, 30)
        self.assertEqual(shown[:6], [0, 6, 11, 17, 22, 28])
        codec, width, height, frames, rate, duration = probe(self.mp4)
        self.assertEqual((codec, width, height, frames, rate), ("h264", W, H, len(shown), "30/1"))
        # 22 frames at 30 a second: 0.733 s for the 0.72 s simulated.
        self.assertAlmostEqual(duration, len(shown) / 30, delta=0.011)

    def test_gif_has_the_frames_of_the_mp4(self):
        codec, width, height, frames, _, duration = probe(self.gif)
        self.assertEqual((codec, width, height, frames), ("gif", W, H, len(nearest_steps(120, 30))))
        # A GIF counts its delays in hundredths of a second.
        self.assertAlmostEqual(duration, frames / 30, delta=0.04)

    def test_frames_are_the_pictures_of_the_nearest_steps(self):
        """GIF frames hold the pictures' own colours, pixel for pixel; the
        H.264 frames are nearer to their step's picture than to those of
        the steps beside it."""
        shown = nearest_steps(120, 30)
        for k in (1, 9, len(shown) - 1):
            step = shown[k]
            with self.subTest(frame=k, step=step):
                self.assertEqual(video_frame(self.gif, k), self.picture(step))
                frame = video_frame(self.mp4, k)
                own = mean_difference(frame, self.picture(step))
                print(f"frame {k}: {own:.3f} from the picture of step {step}, "
                      + ", ".join(f"{mean_difference(frame, self.picture(o)):.3f} from step {o}"
                                  for o in (step - 1, step + 1) if 1 <= o <= 120))
                for other in (step - 1, step + 1):
                    if 1 <= other <= 120:
                        self.assertLess(own, 0.75 * mean_difference(frame, self.picture(other)), f"step {other}")

    def test_the_first_frame_is_the_scene_as_set_up(self):
        first = video_frame(self.gif, 0)
        self.assertNotEqual(first, self.picture(1))
        # The block stands where it was set up: liquid-blue dots in its top
        # row, at (0.1, 0.39), which the first step already moves.
        column, row = int((0.1 + 0.0125) / 1.025 * W), int((1.0125 - 0.39) / 1.025 * H)
        block = [first[3 * ((row + dy) * W + column + dx) + 2] for dx in range(-3, 4) for dy in range(-3, 4)]
        self.assertGreater(max(block), 200, "no liquid particle where the block's top row was set up")


class FrameRates(unittest.TestCase):
    def test_frames_follow_the_step_time(self):
        """At 4 ms a step a frame every 8.3 steps: steps 0, 8 and 17 of 24."""
        path = os.path.join(brisel_run.scratch(self), "short-steps.gif")
        brisel_run.run_ok("--step", "0.004", "--steps", "24", "--every", "24", "--video", path)
        self.assertEqual(probe(path)[3], 3)

    def test_rates_below_and_above_one_frame_a_step(self):
        """10 frames a second skips steps; 200, more than the 166.7 steps of
        a simulated second, shows some steps twice."""
        work = brisel_run.scratch(self)
        for fps, steps in ((10, 60), (200, 30)):
            with self.subTest(fps=fps):
                path = os.path.join(work, f"at{fps}.mp4")
                brisel_run.run_ok("--steps", str(steps), "--every", str(steps), "--video", path,
                                  "--video-fps", str(fps))
                shown = nearest_steps(steps, fps)
                _, width, height, frames, rate, _ = probe(path)
                self.assertEqual((width, height, frames, rate), (W, H, len(shown), f"{fps}/1"))
        self.assertEqual(nearest_steps(60, 10), [0, 17, 33, 50])
        self.assertEqual(nearest_steps(6, 200), [0, 1, 2, 3, 3, 4, 5, 6])


class ResumedRun(unittest.TestCase):
    def test_video_of_a_resumed_run_starts_at_its_state(self):
        """The frames count from the loaded state's step."""
        work = brisel_run.scratch(self)
        state, path = os.path.join(work, "run.state"), os.path.join(work, "go-on.gif")
        brisel_run.run_ok("--steps", "20", "--every", "20", "--save-state", state)
        brisel_run.run_ok("--load-state", state, "--steps", "12", "--every", "12", "--video", path)
        # Steps 0, 6 and 11 of the twelve, not the frames of steps 0 to 21.
        self.assertEqual(probe(path)[3], len(nearest_steps(12, 30)))
        self.assertEqual(len(nearest_steps(12, 30)), 3)


class FileNamesAndFailures(unittest.TestCase):
    def test_names_are_files_not_commands(self):
        """Names with shell syntax, a leading dash (an option to ffmpeg) or a
        colon (a protocol to ffmpeg) are written as the files named."""
        work = brisel_run.scratch(self)
        for name in ("-y.mp4", "a:b.gif", "$(touch pwned); `touch pwned2` 'x\" | echo.mp4"):
            with self.subTest(name=name):
                brisel_run.run_ok("--steps", "6", "--every", "6", f"--video={name}", cwd=work)
                self.assertEqual(probe(os.path.join(work, name))[3], 2)
        self.assertEqual(sorted(os.listdir(work)), sorted(["-y.mp4", "a:b.gif",
                                                           "$(touch pwned); `touch pwned2` 'x\" | echo.mp4"]))

    def test_missing_ffmpeg_is_one_line(self):
        work = brisel_run.scratch(self)
        empty = os.path.join(work, "bin")
        os.mkdir(empty)
        status, out, err = brisel_run.run("--steps", "5", "--video", os.path.join(work, "v.mp4"),
                                          env={"PATH": empty})
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("ffmpeg", err)
        self.assertIn("--video", err)

    def test_ffmpeg_that_fails_stops_the_run_with_its_message(self):
        work = brisel_run.scratch(self)
        fake = os.path.join(work, "bin")
        os.mkdir(fake)
        with open(os.path.join(fake, "ffmpeg"), "w") as f:
            f.write("#!/bin/sh\necho 'first line' >&2\necho 'no room for the video' >&2\nexit 3\n")
        os.chmod(os.path.join(fake, "ffmpeg"), 0o755)
        status, out, err = brisel_run.run("--steps", "50", "--every", "1", "--video", os.path.join(work, "v.mp4"),
                                          env={"PATH": fake + os.pathsep + os.environ.get("PATH", "")})
        self.assertEqual(status, 1, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("no room for the video", err)
        self.assertIn("stopped after step 1", err)
        self.assertEqual(sorted(brisel_run.figures(out)), [0])


if __name__ == "__main__":
    if not brisel_run.has_pictures():
        print("brisel-headless was built without picture support; skipped")
        sys.exit(77)
    for program in ("ffmpeg", "ffprobe"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing (Debian: ffmpeg, see scripts/deps.sh)")
    brisel_run.main()
