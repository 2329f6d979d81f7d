#pragma once
// What the four converters share: the player's timing constants, the two picture shapes, the
// rounding of crop sizes, the shared options and the record that the extraction returns.
#include <gmpxx.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/argparse.h"
#include "common/workdir.h"

namespace convlib {

constexpr double CPU_CLK = 3579545.0;  ///< clock of the player's CPU in Hz
constexpr int PCM_CLK = 228;           ///< CPU cycles per sound sample
constexpr double PCM_HZ = CPU_CLK / PCM_CLK;  ///< 15699.758771929824 samples per second
constexpr int FS = 15700;              ///< sample rate of the extracted WAV
constexpr int BLOCK_SAMPLES = 1310;    ///< sound samples per block (per frame)

/// Picture width and height per shape key: "A" 124 x 108, "B" 144 x 93.
extern const std::map<std::string, std::pair<int, int>> GEOM;
/// Display ratio per shape key as exact fractions: "A" 4/3, "B" 16/9.
extern const std::map<std::string, mpq_class> TARGET;

/// The integer nearest to `q`, ties to the even one.
mpz_class round_half_even(const mpq_class& q);
/// The even integer nearest to `v` (an odd integer goes to the multiple of 4), at least 2.
long even(const mpq_class& v);

/// Adds the 13 options that every converter shares; `ext` ("QXM", "QX9", "QX6") names the
/// extension in the help of -o.
void add_common_args(ArgParser& ap, const std::string& ext);

/// Ends the run with a message naming the option when a shared option holds a value that has no
/// meaning: --ss outside 0 to 1e9 seconds, -t not above 0 or beyond 1e9, --loudness outside the
/// -70 to -5 LUFS that loudnorm takes (NaN and infinities included), --scale-flags other than
/// scaler names joined by '+'. Called before anything is started or created.
void check_common_args(const Args& a);

/// Fatal, before anything runs, when the `--dither-strength` of a converter (stored as
/// `dither_strength`) is not a finite number: nan or inf has no strength to dither with.
void check_dither_strength(const Args& a);

/// What the extraction hands to every converter.
struct Extracted {
  std::string asp;  ///< shape key "A" or "B"
  int W = 0;        ///< picture width
  int H = 0;        ///< picture height
  std::string out;  ///< movie file to write
  std::string work; ///< work folder
  std::string img;  ///< folder of frames and sound inside it
  std::optional<std::string> wav;  ///< extracted sound, absent when there is none
  WorkFolder claim;                ///< what the run holds of `work`, for its removal at the end
};

}  // namespace convlib
