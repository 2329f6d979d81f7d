// qx9pack: quantised 64-colour frames, a frame layout and the sound into one QX9 movie file.
// Block b carries frame b's picture, the whole palette of frame b - 1 and one block of sound.
#include <algorithm>
#include <cmath>

#include "common/argparse.h"
#include "common/fatal.h"
#include "common/paletted.h"
#include "tools.h"

namespace qx9pack {

namespace {

constexpr size_t PALETTE_BYTES = 192;  // 64 entries of red, green, blue

// Counts the blocks b >= 2 whose palette (frame b - 1's) rewrites an entry that frame b - 2's
// picture uses, i.e. a colour still on screen while the player loads the new palette. Fed
// one frame after the other, it keeps only what it needs of the frame before.
struct OverwriteCount {
  size_t count = 0;
  bool have_shown = false;
  bool used[256] = {};   // index values that the shown frame's picture uses
  std::string palette;   // the shown frame's palette

  void next_frame(const std::string& frame, size_t pixels) {
    if (have_shown) {
      for (size_t e = 0; e < 64; ++e) {
        if (used[e] && palette.compare(3 * e, 3, frame, pixels + 3 * e, 3) != 0) {
          ++count;
          break;
        }
      }
    }
    std::fill(std::begin(used), std::end(used), false);
    for (size_t i = 0; i < pixels; ++i) used[static_cast<uint8_t>(frame[i])] = true;
    palette.assign(frame, pixels, PALETTE_BYTES);
    have_shown = true;
  }
};

}  // namespace

void main(const std::vector<std::string>& argv) {
  using Kind = ArgParser::Kind;
  ArgParser ap(argv.at(0), "QX9 動画ファイル作成");
  ap.option({"--layout"}, "layout", Kind::Text, std::nullopt, "laymk9 の qx9_layout.json", {}, true);
  ap.option({"--frames"}, "frames", Kind::Text, std::nullopt, "quant64 の frames ディレクトリ", {},
            true);
  ap.option({"--wav"}, "wav", Kind::Text, std::nullopt, "15700Hz の WAV (省略時は無音)");
  ap.option({"-o", "--out"}, "out", Kind::Text, std::nullopt, "出力ファイル (.QX9)", {}, true);
  ap.option({"--aspect"}, "aspect", Kind::Text, std::nullopt,
            "画面の形 (省略時は size.txt から判定)", {"A", "B"});
  ap.option({"--audio-delay"}, "audio_delay", Kind::Integer, std::nullopt,
            "音声の先頭に入れる無音サンプル数 (既定 = 1 ブロック分)");
  ap.flag({"--check-palette"}, "check_palette",
          "前フレームの使用色を書き換えていないか検査 (quant64 --v9990-safe 用。今は不要)");
  const Args a = ap.parse(std::vector<std::string>(argv.begin() + 1, argv.end()));
  const auto delay = a.integer("audio_delay");
  if (delay && *delay < 0)
    fatal("--audio-delay は 0 以上にしてください: " + std::to_string(*delay));

  const std::string out = a.str("out");
  const std::string frames_dir = a.str("frames");
  const paletted::BlockLayout bl =
      paletted::prepare(paletted::QX9, a.str("layout"), out, a.text("aspect"), frames_dir);

  const std::string wh = std::to_string(bl.W) + "x" + std::to_string(bl.H);
  const size_t want = bl.pixels + PALETTE_BYTES;
  const auto size_msg = [&](const std::string& f, size_t n) {
    return f + ": サイズ " + std::to_string(n) + " (期待値 " + std::to_string(want) + " = " + wh +
           " + 64色パレット)。quant64 を --colors 64 で、画像サイズ " + wh + " で実行してください";
  };
  const auto range_check = [&](const std::string& f, const std::string& d) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data());
    if (*std::max_element(p, p + bl.pixels) > 63 ||
        *std::max_element(p + bl.pixels, p + want) > 31)
      fatal(f + ": 値の範囲外 (index<=63, palette<=31)");
  };
  const auto files = paletted::check_frames(paletted::QX9, frames_dir, want, size_msg, range_check);

  const int64_t lead = delay ? *delay : static_cast<int64_t>(std::nearbyint(bl.block_samples));
  paletted::Sound snd = paletted::sound_stream(lead, a.text("wav"));

  OverwriteCount overwritten;
  const size_t size = paletted::stream_movie(
      bl, out, files, want, snd,
      [&](size_t, const std::string* prev, std::string& l, std::string& p) {
        p.clear();
        if (!prev) {
          l.assign(PALETTE_BYTES, '\0');
          return;
        }
        l.assign(*prev, bl.pixels, PALETTE_BYTES);
        if (a.flag("check_palette")) overwritten.next_frame(*prev, bl.pixels);
      });
  std::vector<std::string> extra;
  if (a.flag("check_palette"))
    extra.push_back("  palette check: " + std::to_string(overwritten.count) +
                    " frames overwrite colors still on screen");
  paletted::print_summary(bl, out, files.size(), size, snd.wav.size(), extra);
}

}  // namespace qx9pack
