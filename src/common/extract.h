#pragma once
// The first half of every conversion: decide shape, crop and paths, then have ffmpeg write the
// frames and the sound into a fresh work folder.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/argparse.h"
#include "common/convlib.h"
#include "common/runner.h"

namespace convlib {

/// An extraction in two halves, so that a converter can start work on the frames while the sound
/// is still being made. The constructor decides shape, crop and paths, claims the work folder,
/// starts the sound's passes (mix, loudness measurement, sound pass) on a thread that works
/// beside the frame pass, and returns when step 1 (the frames) is done; `finish` prints step 2 in
/// its place once the sound is there. Lines print in the same order as one pass after another.
class Extraction {
 public:
  /// What must hold of the picture before step 1: called with the shape key, W and H once they
  /// are decided; it ends the run (fatal) when the rest of the conversion cannot take them.
  using ShapeCheck = std::function<void(const std::string& asp, int W, int H)>;
  /// Work on the frames that starts with the frame pass (the quantiser): `start` is called with
  /// where the frames go (every field but `wav`) right before the pass begins to write them, and
  /// gives the job it started. While the pass runs, the frames folder holds the locked mark of
  /// common/frames_mark.h; it is gone once the pass has ended well (a pass that fails ends the
  /// run, and the work beside it with it). A job that fails while the frames are written ends the
  /// run at once: its step `line`, then what `run_held` shows.
  struct FramesBeside {
    std::function<Job*(const Extracted& frames)> start;
    std::string line;
  };

  Extraction(const Args& a, const std::string& ext, int steps,
             std::optional<double> fps = std::nullopt, int fs = FS, bool msx_name = true,
             ShapeCheck check_shape = nullptr, FramesBeside beside_frames = {});
  ~Extraction();
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  /// Where the frames are: every field but `wav`, final once the constructor has returned.
  const Extracted& frames() const { return x_; }
  /// Step 2: its line, the measurement's line and the sound's notices; the whole record. A job
  /// `beside` the sound (the quantiser) that fails while the sound is made ends the run at once:
  /// its step line `beside_line`, then what `run_held` shows.
  Extracted finish(Job* beside = nullptr, const std::string& beside_line = "");

  struct Sound;

 private:
  void start(const std::string& ext, int steps, int fs, bool msx_name);
  /// Step 1's ffmpeg `cmd`, with the work beside the frames started as it begins.
  void run_frame_pass(const std::vector<std::string>& cmd);

  const Args& a_;
  int steps_, fs_;
  double rate_, dur_ = 0.0;
  size_t nframes_ = 0;  // frames that the frame pass wrote
  std::optional<double> sound_end_;  // where the sound stream ends in the source, when known
  Extracted x_;
  ShapeCheck check_shape_;
  FramesBeside beside_frames_;
  std::unique_ptr<Sound> sound_;
};

/// Both halves of an Extraction, one after the other. Prints steps 1 and 2 of `steps`, writes img/img_%05d.bmp and img/img.wav into the work
/// folder and returns where everything is. `fps` absent means PCM_HZ / BLOCK_SAMPLES.
Extracted extract(const Args& a, const std::string& ext, int steps,
                  std::optional<double> fps = std::nullopt, int fs = FS, bool msx_name = true);

/// The converters' last steps: removes the work folder (what this program wrote there, see
/// remove_work) unless --keep was given, then prints "完成: " and the movie file's path.
void finish_conversion(const Args& a, const Extracted& x);

/// Fatal before step 1 when the -o value ends in a folder separator or names a folder, or when
/// the movie file's name `out` is taken by a folder.
void check_output_name(const Args& a, const std::string& out);

/// Fatal before step 1 when the input or the --layout file is the movie file `out` itself (the
/// same name, or the same file under another name): the conversion would overwrite it.
void check_not_output(const Args& a, const std::string& out);

/// The sound pass's WAV at `path`, checked before it is used: fatal when its data is shorter
/// than its header declares (the header of a file that ffmpeg could not finish), or when it
/// holds fewer than half the samples of `seconds` at `fs` Hz. A source whose own sound is that
/// short is no failure: when the WAV is short, `source_seconds` (if given) tells how many seconds
/// of sound the source holds in the selection, absent when that is not known (then the WAV is
/// taken as it is).
void check_wav(const std::string& path, double seconds, int fs,
               const std::function<std::optional<double>()>& source_seconds = nullptr);

/// ffmpeg's reason for a pass that failed, for the eye only (it decides nothing): the first line
/// of its error text, without the context of the part that wrote it ("[name @ 0x...] "), control
/// characters (C0, DEL, C1) shown as '?'; its exit status when it printed nothing.
std::string ffmpeg_reason(const Captured& c);

}  // namespace convlib
