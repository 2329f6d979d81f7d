// The quantiser sub-tool: a folder of frames in, a frames folder of indexed frames with their
// palettes, size.txt, stats.csv and optional comparison images out.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>

#include <malloc.h>

#include "common/argparse.h"
#include "common/fatal.h"
#include "common/loop_pool.h"
#include "common/numtext.h"
#include "common/paths.h"
#include "common/quant64/finish_frame.h"
#include "common/quant64/frame_analysis.h"
#include "common/quant64/frame_list.h"
#include "common/quant64/free_mode.h"
#include "common/quant64/locked_mode.h"
#include "common/quant64/run_state.h"
#include "tools.h"

namespace quant64 {

namespace {

using Kind = ArgParser::Kind;

ArgParser make_parser(const std::string& prog) {
  ArgParser p(prog, "V9990 / R7316 パレットモード向け 減色ツール");
  p.positional("src", "入力フレームのディレクトリ (img_0000.bmp ...)");
  p.positional("out", "出力ディレクトリ");
  p.option({"--pattern"}, "pattern", Kind::Text, "img_*.bmp", "");
  p.option({"--width"}, "width", Kind::Integer, "156", "");
  p.option({"--height"}, "height", Kind::Integer, "86", "");
  p.option({"--colors"}, "colors", Kind::Integer, "64",
           "パレット色数。V9990 BP6 は 64、R7316 SCREEN8+ZCOL は 256 (分割パレット方式なら 128)");
  p.option({"--iters"}, "iters", Kind::Integer, "12", "k-means 反復回数");
  p.option({"--dither"}, "dither", Kind::Text, "none", "", {"none", "bayer2", "bayer4"});
  p.option({"--dither-strength"}, "dither_strength", Kind::Number, "0.5", "ディザの誤差係数 (0-1)");
  p.option({"--dither-space"}, "dither_space", Kind::Text, "linear",
           "ディザの誤差を累積する色空間。linear = 光の強さ (画面上の混ざり方に合う), oklab = "
           "以前の方式 (白っぽくなりやすい)",
           {"linear", "oklab"});
  p.option({"--hysteresis"}, "hysteresis", Kind::Number, "0.006",
           "画素ヒステリシス (Oklab 距離)。0 で無効。ディザ使用時は無効");
  p.option({"--keep-thresh"}, "keep_thresh", Kind::Number, "0.01",
           "この Oklab 距離未満の変化なら前フレームのパレット色を維持。0 で無効");
  p.option({"--scene-thresh"}, "scene_thresh", Kind::Number, "0.5",
           "粗ヒストグラムの L1 距離がこれを超えたらシーンチェンジ (0-2)");
  p.option({"--center-weight"}, "center_weight", Kind::Number, "0.5", "");
  p.option({"--edge-weight"}, "edge_weight", Kind::Number, "0.5", "");
  p.option({"--skin-weight"}, "skin_weight", Kind::Number, "0.5", "");
  p.flag({"--preview"}, "preview", "比較用 PNG を出力");
  p.option({"--preview-scale"}, "preview_scale", Kind::Integer, "3", "");
  p.option({"--jobs"}, "jobs", Kind::Integer, "0",
           "ディザ処理の並列プロセス数 (0=CPUコア数)。ディザなしでは常に逐次");
  p.flag({"--v9990-free"}, "v9990_free",
         "QX9SD 用: 0 番は黒に固定、前フレームの色を残して毎フレーム --min-free (既定 4) "
         "色を入れ替え、シーンチェンジでは全色を入れ替える");
  p.flag({"--v9990-safe"}, "v9990_safe",
         "QX9SD 用: 表示中の色を書き換えないパレット (0 番黒固定, 使用色数制限)");
  p.option({"--min-free"}, "min_free", Kind::Integer, std::nullopt,
           "--v9990-safe / --v9990-free: 毎フレーム空けておくパレット数 (使用色数 = 64 - これ。"
           "既定は safe 16, free 4)");
  p.option({"--max-change"}, "max_change", Kind::Integer, "0",
           "--v9990-free: 1 フレームで書き換えるパレットの色数の上限 (0 = 制限なし)。R7316 の "
           "ZCOL を垂直帰線の間に書き終えるため。場面転換は数フレームに分かれる");
  p.flag({"--cut-unlock"}, "cut_unlock",
         "--v9990-safe: シーンチェンジでは全色の入れ替えを許す (切替の瞬間に 1 "
         "フィールド乱れる可能性)");
  p.option({"--start"}, "start", Kind::Integer, "0", "");
  p.option({"--count"}, "count", Kind::Integer, "0", "処理フレーム数 (0=全部)");
  return p;
}

QuantOptions read_options(const Args& a) {
  QuantOptions o;
  o.src = a.str("src");
  o.out = a.str("out");
  o.pattern = a.str("pattern");
  o.width = *a.integer("width");
  o.height = *a.integer("height");
  o.colors = *a.integer("colors");
  o.iters = *a.integer("iters");
  o.dither = a.str("dither");
  o.dither_strength = *a.number("dither_strength");
  o.dither_space = a.str("dither_space");
  o.hysteresis = *a.number("hysteresis");
  o.keep_thresh = *a.number("keep_thresh");
  o.scene_thresh = *a.number("scene_thresh");
  o.center_weight = *a.number("center_weight");
  o.edge_weight = *a.number("edge_weight");
  o.skin_weight = *a.number("skin_weight");
  o.preview = a.flag("preview");
  o.preview_scale = *a.integer("preview_scale");
  o.jobs = *a.integer("jobs");
  o.v9990_free = a.flag("v9990_free");
  o.v9990_safe = a.flag("v9990_safe");
  // The default depends on the mode: 4 with --v9990-free (also beside --v9990-safe), else 16.
  o.min_free = a.has("min_free") ? *a.integer("min_free") : (o.v9990_free ? 4 : 16);
  // A negative value gives a usage cap above K, which bans nothing; held far enough from the
  // 64-bit limit that K minus it stays in range.
  o.min_free = std::max<long long>(o.min_free, INT_MIN);
  o.max_change = *a.integer("max_change");
  o.cut_unlock = a.flag("cut_unlock");
  o.start = *a.integer("start");
  o.count = *a.integer("count");
  return o;
}

// The most bytes of an enlarged comparison image.
constexpr long long PREVIEW_MAX_BYTES = 32LL << 20;

// The largest enlargement whose comparison image of `w` x `h` frames stays within
// PREVIEW_MAX_BYTES; 0 when not even the image at scale 1 does. `w` and `h` lie in 1..2^24.
long long largest_preview_scale(long long w, long long h) {
  const long long one = (2 * w + 4 * (w / 4) + 4) * 3 * h;  // bytes at scale 1, below 2^53
  long long s = static_cast<long long>(std::sqrt(static_cast<double>(PREVIEW_MAX_BYTES / one)));
  while (s > 0 && s * s * one > PREVIEW_MAX_BYTES) --s;
  while ((s + 1) * (s + 1) * one <= PREVIEW_MAX_BYTES) ++s;
  return s;
}

// Values the option table lets through but no run can use: refused before anything is created.
void check_values(const QuantOptions& o) {
  auto refuse = [](const std::string& msg) { fatal("quant64: " + msg); };
  if (o.colors < 1 || o.colors > 256)
    refuse("--colors は 1 から 256 までにしてください (指定値 " + std::to_string(o.colors) + ")");
  // Beyond 2^24 pixels a side no image can be read at all.
  if (o.width < 1 || o.height < 1 || o.width > (1 << 24) || o.height > (1 << 24))
    refuse("--width と --height は 1 から 16777216 までにしてください (指定値 " +
           std::to_string(o.width) + "x" + std::to_string(o.height) + ")");
  // Infinity means something where the value is a threshold: inf gives no cut after the first
  // frame (--scene-thresh), always the previous entry (--hysteresis), always the previous
  // colour (--keep-thresh); -inf, like any value at or below 0, switches off a strength or a
  // weight, or makes every frame a cut. An infinite strength or weight would only turn the
  // sums into NaN, and NaN compares as nothing.
  struct Number {
    const char* name;
    double v;
    bool inf_ok;  // +inf has a meaning (-inf always has one)
  };
  const Number numbers[] = {
      {"--dither-strength", o.dither_strength, false}, {"--hysteresis", o.hysteresis, true},
      {"--keep-thresh", o.keep_thresh, true},          {"--scene-thresh", o.scene_thresh, true},
      {"--center-weight", o.center_weight, false},     {"--edge-weight", o.edge_weight, false},
      {"--skin-weight", o.skin_weight, false}};
  for (const auto& n : numbers)
    if (std::isnan(n.v) || (n.v == HUGE_VAL && !n.inf_ok))
      refuse(std::string(n.name) + " に " + shortest(n.v) + " は指定できません");
  if (o.preview) {
    // The enlarged comparison image is held twice or more while it is written as PNG: it is
    // kept to PREVIEW_MAX_BYTES, so that a frame's preview needs a few hundred MB at most.
    const long long max_scale = largest_preview_scale(o.width, o.height);
    if (o.preview_scale < 1 || o.preview_scale > max_scale)
      refuse("--preview-scale " + std::to_string(o.preview_scale) + " では比較画像を作れません (" +
             (max_scale >= 1 ? "1 から " + std::to_string(max_scale) + " までにしてください。"
                             : std::string("この --width と --height では倍率 1 でも大きすぎます。")) +
             "比較画像は " + std::to_string(PREVIEW_MAX_BYTES >> 20) + " MB までです)");
  }
  const bool safe = o.v9990_safe || o.v9990_free;
  // --v9990-safe with other than 64 colours has its own message once the folders exist.
  if (safe && !(o.v9990_safe && o.colors != 64)) {
    if (o.min_free >= o.colors)
      refuse("--min-free は --colors - 1 (" + std::to_string(o.colors - 1) +
             ") までにしてください (指定値 " + std::to_string(o.min_free) + ")");
    if (o.max_change < 0)
      refuse("--max-change は 0 以上にしてください (指定値 " + std::to_string(o.max_change) + ")");
  }
}

// A rule of the palette-locking mode that is told once the folders exist.
void check_safe_colours(const QuantOptions& o) {
  if (o.v9990_safe && o.colors != 64) fatal("--v9990-safe は --colors 64 (V9990 BP6) 専用です");
}

void make_folder(const std::string& p) {
  if (!paths::make_dirs(p))
    fatal(p + ": 出力ディレクトリを作成できません (" + std::strerror(errno) + ")");
}

// One frame read and measured; a failure is kept and reported when the loop reaches it, so
// that every frame before it is finished first.
struct Prepared {
  bool ok = false;
  std::string error;
  FrameData fr;
};

void analyse(const QuantOptions& a, const std::string& path, long long n, Prepared* out) {
  FrameData& fr = out->fr;
  fr.n = n;
  fr.path = path;
  out->ok = try_load_frame(path, static_cast<int>(a.width), static_cast<int>(a.height), &fr.rgb,
                           &out->error);
  if (!out->ok) return;
  fr.lab = srgb8_to_oklab(fr.rgb);
  fr.hist = coarse_hist(fr.rgb);
  fr.wt = importance_map(fr.lab, a.center_weight, a.edge_weight, a.skin_weight);
  fr.bins = colour_bins(pixel_codes(fr.rgb), fr.wt);
}

void write_text(const std::string& path, const std::string& text) {
  if (!paths::write_file(path, text)) fatal(path + ": 書き込めません");
}

}  // namespace

std::optional<std::pair<long long, long long>> check_command(const std::vector<std::string>& argv) {
  const ArgParser parser = make_parser(argv.empty() ? "quant64" : argv[0]);
  std::string problem;
  const std::optional<Args> args =
      parser.check(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()),
                   &problem);
  if (!problem.empty()) fatal(problem);
  if (!args) return std::nullopt;
  const QuantOptions o = read_options(*args);
  check_values(o);
  check_safe_colours(o);
  return std::make_pair(o.width, o.height);
}

void main(const std::vector<std::string>& argv) {
  // Every frame allocates and frees the same few large arrays: keep freed memory for the next
  // frame rather than handing it back to the system each time (which also stalls the threads).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const ArgParser parser = make_parser(argv.empty() ? "quant64" : argv[0]);
  const Args args = parser.parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1),
                                                          argv.end()));
  RunState st;
  st.args = read_options(args);
  const QuantOptions& a = st.args;
  check_values(a);

  // The frames as the folder holds them, or, while the frame pass still fills it, as they come.
  FrameFeed feed(a.src, a.pattern, a.start, a.count);
  if (feed.wait_for(0) == 0) fatal("入力フレームがありません");

  make_folder(paths::join(a.out, "frames"));
  if (a.preview) make_folder(paths::join(a.out, "preview"));

  st.rng = Rng();
  st.K = a.colors;
  st.safe = a.v9990_safe || a.v9990_free;
  st.use_dither = a.dither != "none" && a.dither_strength > 0;
  st.opts = FrameOptions{a.out,        static_cast<int>(a.width), static_cast<int>(a.height),
                         a.dither,     a.dither_strength,          a.hysteresis,
                         a.dither_space, a.preview,                static_cast<int>(a.preview_scale)};

  check_safe_colours(a);
  if (a.v9990_free && a.max_change != 0) {
    st.prev_codes = std::vector<int64_t>(static_cast<size_t>(st.K), 0);
    st.prev_used = std::vector<uint8_t>(static_cast<size_t>(st.K), 0);
  }

  // Frames are read and measured a few at a time in parallel (nothing there depends on the
  // frame before); the palette chain then runs strictly in frame order.
  const int threads = loop_pool::thread_count();
  const size_t batch = threads > 1 ? static_cast<size_t>(threads) * 2 : 1;
  std::vector<Prepared> ready;
  std::vector<AssignedFrame> assigned;  // locked-palette frames whose outputs are pending
  for (size_t b0 = 0;; b0 += ready.size()) {
    const size_t have = feed.wait_for(b0);
    if (feed.total()) st.progress.set_total(static_cast<long long>(*feed.total()));
    if (b0 >= have) break;
    const size_t nb = std::min(batch, have - b0);
    ready.assign(nb, Prepared());
    loop_pool::parallel_for(nb, 1, [&](size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        analyse(a, feed.path(b0 + i), static_cast<long long>(b0 + i), &ready[i]);
    });
    for (Prepared& p : ready) {
      if (!p.ok) {
        flush_locked_frames(st, assigned);  // every frame before this one is finished first
        fatal(p.error);
      }
      FrameData& fr = p.fr;
      fr.cut = !st.prev_hist || hist_l1(fr.hist, *st.prev_hist) > a.scene_thresh;
      st.prev_hist = fr.hist;
      if (st.safe)
        locked_palette_step(st, fr, assigned);
      else
        free_palette_step(st, fr);
      fr = FrameData();  // release the frame's pixels at once
    }
    flush_locked_frames(st, assigned);
  }
  if (!st.safe) dither_pass(st);

  write_text(paths::join(a.out, "size.txt"), std::to_string(a.width) + " " +
                                                 std::to_string(a.height) + " " +
                                                 std::to_string(st.K) + "\r\n");
  std::string csv = "frame,scene_cut,pal_changed,dE_pal,dE_yjk\r\n";
  for (const StatsRow& r : st.rows)
    csv += std::to_string(r.n) + "," + std::to_string(r.scene_cut) + "," +
           std::to_string(r.changed) + "," + r.de_pal + "," + r.de_yjk + "\r\n";
  write_text(paths::join(a.out, "stats.csv"), csv);
}

}  // namespace quant64
