#pragma once
// The decisions of the extraction, apart from any child process: shape key, picture rectangle,
// filter chain, output and work paths, and the lines that report them.
#include <gmpxx.h>

#include <optional>
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/probe.h"

namespace convlib {

/// What the extraction decided about the picture.
struct PicturePlan {
  long cw = 0, ch = 0, cx = 0, cy = 0;  ///< picture rectangle in stored pixels
  mpq_class dar;                        ///< its display ratio
  std::string asp;                      ///< shape key "A" or "B"
  int W = 0, H = 0;                     ///< target size
  std::vector<std::string> vf;          ///< filters of the frame pass, in order
  std::vector<std::string> lines;       ///< lines to print, in order (border, source, crop/bars)
  std::string problem;                  ///< why no picture can be made of this source, or ""
};

/// Decides shape, crop or letterbox and the filter chain from the probe, the detected border
/// rectangle `c` and the options (`aspect`, `wide`, `autocrop`, `denoise`, `scale_flags`).
PicturePlan plan_picture(const Args& a, const ProbeResult& p, const std::optional<CropRect>& c,
                         double fps);

/// Where the conversion writes.
struct OutputPaths {
  std::string base;  ///< output name without its last extension
  std::string out;   ///< base + "." + ext
  std::string name;  ///< last component of base, the name the 8.3 check looks at
  std::string work;  ///< the work folder
  std::string img;   ///< work/img
};

/// Output paths from `out` (else `input`), `work` and the extension.
OutputPaths plan_paths(const Args& a, const std::string& ext);

/// True when `name` fits MSX-DOS: 1 to 8 characters out of A-Z a-z 0-9 _ - $ # & @ ! % ' ( ) ^ ~ { }.
bool fits_8_3(const std::string& name);

/// The warning printed for a name outside the 8.3 rule.
std::string name_warning(const std::string& name, const std::string& ext);

/// For a PQ or HLG source, the filters that turn it into SDR BT.709 (linear light at 100 nits,
/// BT.709 primaries, a tone map that leaves the SDR range as it is, BT.709 transfer); else empty.
std::vector<std::string> hdr_to_sdr(const ProbeResult& p);

/// The filters that bring every frame to the probed size with its own display shape (fitted,
/// black bars where it differs from the probed one). Frames of the probed size pass unchanged.
std::vector<std::string> fit_to_probed(const ProbeResult& p);

/// "-map" and the probed video stream when the source has several, else empty: the frame pass
/// and the border detection decode the stream that the probe looked at.
std::vector<std::string> plan_pick(const ProbeResult& p);

/// The arguments of the mix pass after the input: "-map" and the probed audio stream, then the
/// filter that brings all of it to one format (the mono mix that ffmpeg's own downmix makes, at
/// the stream's rate, 48000 Hz when none is reported, in 32-bit float), written as NUT so that
/// its timestamps stay. Holes in the stream's timestamps (a reception dropout) become silence
/// and overlaps are dropped, so that every sample keeps its own time within 40 ms. The passes after it read only that format, so a change of format in the
/// source (stereo adverts around a 5.1 programme) never rebuilds their filters, whose state (the
/// alignment, the loudness filter's window) would start again. The mix carries none of the
/// source's tags, titles or chapters: what ffmpeg prints about it is read by the passes after it.
/// Empty when there is no sound.
std::vector<std::string> plan_sound_mix(const ProbeResult& p);

/// The filter that holds the last picture (cloned) until the sound ends, when the sound of the
/// --ss/-t selection goes on more than a second past the picture's last frame, as players show
/// a still picture with a song; else empty. It stands first in the frame pass's chain.
std::vector<std::string> plan_hold(const Args& a, const ProbeResult& p);

/// "-af" and the sound filters of the sound pass: the loudness filter of `af` ("-af" and its
/// text, or empty), then the alignment that starts the sound where the frames start (silence
/// in front of a late audio start, nothing of what comes before the first frame).
std::vector<std::string> plan_sound_filter(const std::vector<std::string>& af);

/// A time for ffmpeg as a plain decimal: the shortest digits that read back as the same double,
/// never in exponent form, ".0" after whole numbers (0.00001, 12.0).
std::string time_text(double v);

/// "-ss" and the start when --ss was given, else empty.
std::vector<std::string> plan_tsel(const Args& a);
/// "-i" and the input (as the child sees it), then "-t" and the length when --duration was given.
std::vector<std::string> plan_tsel_in(const Args& a);

/// A '%' of a folder path doubled, so that ffmpeg's numbered-file pattern takes it literally.
std::string escape_percent(const std::string& path);

/// The exact fraction as the nearest double (ties to even).
double to_double(const mpq_class& q);

/// The integer nearest to `q`, ties to the even one.
long nearest(const mpq_class& q);

}  // namespace convlib
