// qx6pack: quantised 256-colour frames, a frame layout and the sound into one QX6 movie file.
// The player's palette is kept as a model; each block sends the entries in which the previous
// frame's palette differs from it, lowest entry first, as many as the block has change slots.
#include "common/argparse.h"
#include "common/fatal.h"
#include "common/paletted.h"
#include "tools.h"

namespace qx6pack {

namespace {

constexpr size_t PALETTE_BYTES = 768;  // 256 entries of red, green, blue

// The palette the player holds (all black at the start) and what the changes cost.
struct PaletteModel {
  std::string cur = std::string(PALETTE_BYTES, '\0');
  size_t maxch = 0;  // most changes any block wanted
  size_t over = 0;   // blocks that wanted more than their slots
};

// Brings the model towards `pal` by at most `ne` entries and fills the change slots: entry
// numbers into `p`, the model's colours after the change into `l`. Spare slots re-send entry 0.
void send_changes(PaletteModel& m, const char* pal, size_t ne, std::string& l, std::string& p) {
  std::vector<uint8_t> kept;
  if (pal) {
    size_t wanted = 0;
    for (size_t e = 0; e < 256; ++e) {
      if (m.cur.compare(3 * e, 3, pal + 3 * e, 3) == 0) continue;
      ++wanted;
      if (kept.size() < ne) kept.push_back(static_cast<uint8_t>(e));
    }
    m.maxch = std::max(m.maxch, wanted);
    if (wanted > ne) ++m.over;
    for (uint8_t e : kept) m.cur.replace(3 * e, 3, pal + 3 * e, 3);
  }
  p.assign(ne, '\0');
  l.assign(3 * ne, '\0');
  for (size_t k = 0; k < ne; ++k) {
    const uint8_t e = k < kept.size() ? kept[k] : 0;
    p[k] = static_cast<char>(e);
    l.replace(3 * k, 3, m.cur, 3 * e, 3);
  }
}

}  // namespace

void main(const std::vector<std::string>& argv) {
  using Kind = ArgParser::Kind;
  ArgParser ap(argv.at(0), "QX6 (R7316) 動画ファイル作成");
  ap.option({"--layout"}, "layout", Kind::Text, std::nullopt, "laymk6 の qx6_layout.json", {}, true);
  ap.option({"--frames"}, "frames", Kind::Text, std::nullopt,
            "quant64 (--colors 256) の frames ディレクトリ", {}, true);
  ap.option({"--wav"}, "wav", Kind::Text, std::nullopt, "15700Hz の WAV (省略時は無音)");
  ap.option({"-o", "--out"}, "out", Kind::Text, std::nullopt, "出力ファイル (.QX6)", {}, true);
  ap.option({"--aspect"}, "aspect", Kind::Text, std::nullopt,
            "画面の形 (省略時は size.txt から判定)", {"A", "B"});
  const Args a = ap.parse(std::vector<std::string>(argv.begin() + 1, argv.end()));

  const std::string out = a.str("out");
  const std::string frames_dir = a.str("frames");
  const paletted::BlockLayout bl =
      paletted::prepare(paletted::QX6, a.str("layout"), out, a.text("aspect"), frames_dir);
  const size_t ne = bl.pidx_pos.size();

  const std::string wh = std::to_string(bl.W) + "x" + std::to_string(bl.H);
  const size_t want = bl.pixels + PALETTE_BYTES;
  const auto size_msg = [&](const std::string& f, size_t n) {
    return f + ": サイズ " + std::to_string(n) + " (期待値 " + std::to_string(want) + " = " + wh +
           " + 256 色パレット)。quant64 を --colors 256 で実行してください";
  };
  const auto files = paletted::check_frames(paletted::QX6, frames_dir, want, size_msg);
  paletted::Sound snd =
      paletted::sound_stream(static_cast<int64_t>(bl.block_samples), a.text("wav"));

  PaletteModel model;
  const size_t size = paletted::stream_movie(
      bl, out, files, want, snd,
      [&](size_t, const std::string* prev, std::string& l, std::string& p) {
        send_changes(model, prev ? prev->data() + bl.pixels : nullptr, ne, l, p);
      });
  std::vector<std::string> extra = {"  palette changes per block: max " +
                                    std::to_string(model.maxch) + " (slots " +
                                    std::to_string(ne) + ")"};
  if (model.over > 0)
    extra.push_back("  ※ " + std::to_string(model.over) + " ブロックでパレットの変化が " +
                    std::to_string(ne) + " 色を超えました (quant64 --max-change " +
                    std::to_string(ne) + " で変換してください)");
  paletted::print_summary(bl, out, files.size(), size, snd.wav.size(), extra);
}

}  // namespace qx6pack
