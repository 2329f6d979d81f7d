/*
 * Holds what the converters share: picture shapes, exact rounding, and the common options with
 * their checks. add_common_args must fill the parser before parsing, and check_common_args
 * examines the result afterwards. The parser already refuses text that is not a number, so the
 * checks here deal with ranges and names, and end in fatal. Shapes and rounding use GMP rationals,
 * so ties are exact and not subject to floating-point error.
 */
#include "common/convlib.h"

#include <cmath>
#include <set>

#include "common/fatal.h"

namespace convlib {

// Stored width and height. 124 / 108 is about 1.15, not 4:3, so pixels are not square and the
// display shape needs its own table, under the same keys.
const std::map<std::string, std::pair<int, int>> GEOM = {{"A", {124, 108}}, {"B", {144, 93}}};
const std::map<std::string, mpq_class> TARGET = {{"A", mpq_class(4, 3)}, {"B", mpq_class(16, 9)}};

// Takes the floor and adds 1 when the rest is above one half, or is exactly half and the floor is
// odd: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
mpz_class round_half_even(const mpq_class& q) {
  mpz_class fl;
  mpz_fdiv_q(fl.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
  const mpq_class frac = q - mpq_class(fl);
  if (frac > mpq_class(1, 2) || (frac == mpq_class(1, 2) && mpz_odd_p(fl.get_mpz_t()))) fl += 1;
  return fl;
}

long even(const mpq_class& v) {
  // Twice the integer nearest to v / 2, ties to even.
  const mpz_class r = round_half_even(v / 2) * 2;
  // Small, zero and negative values end up at 2, so a size never vanishes. Otherwise 7 gives 8 and
  // 5 gives 4.
  if (r < 2) return 2;
  return r.get_si();
}

void add_common_args(ArgParser& ap, const std::string& ext) {
  using K = ArgParser::Kind;
  ap.positional("input");
  ap.option({"-o", "--out"}, "out", K::Text, std::nullopt,
            "出力名 (拡張子は自動で ." + ext + "。省略時は入力ファイルの名前を使う)");
  ap.option({"--aspect"}, "aspect", K::Text, "auto", "A=4:3, B=16:9, auto=元映像から判定",
            {"auto", "A", "B"});
  ap.option({"--wide"}, "wide", K::Text, "crop",
            "形が合わないとき: crop=はみ出す部分をカット, fit=黒帯を付けて全体を収める",
            {"crop", "fit"});
  ap.flag({"--autocrop"}, "autocrop", "元映像に焼き込まれた黒帯を検出して除く");
  ap.option({"--ss"}, "ss", K::Number, std::nullopt, "開始位置 (秒)");
  ap.option({"-t", "--duration"}, "duration", K::Number, std::nullopt, "長さ (秒)");
  ap.option({"--scale-flags"}, "scale_flags", K::Text, "lanczos", "縮小方法 (アニメは area がおすすめ)");
  ap.flag({"--denoise"}, "denoise", "hqdn3d でノイズ除去");
  ap.flag({"--no-normalize"}, "no_normalize", "音量の正規化をしない");
  // Defaults are passed as text; the parser turns this one into a number when it stores it.
  ap.option({"--loudness"}, "loudness", K::Number, "-16.0",
            "正規化の目標音量 (LUFS, 既定 -16。大きいほど音が大きい)");
  ap.option({"--work"}, "work", K::Text, std::nullopt, "作業フォルダ (既定: 出力名_work)");
  ap.flag({"--keep"}, "keep", "作業フォルダを残す");
}

}  // namespace convlib

namespace convlib {

namespace {

// Seconds beyond this (about 31 years) mean nothing for a video, and ffmpeg's microsecond
// clock would overflow on far larger ones.
constexpr double MAX_SECONDS = 1e9;

bool scale_flags_ok(const std::string& text) {
  // The scaler names of ffmpeg's "flags" option; "+" joins several (lanczos+accurate_rnd).
  static const std::set<std::string> names = {
      "fast_bilinear", "bilinear",        "bicubic",         "experimental", "neighbor",
      "area",          "bicublin",        "gauss",           "sinc",         "lanczos",
      "spline",        "print_info",      "accurate_rnd",    "full_chroma_int",
      "full_chroma_inp", "bitexact",      "error_diffusion"};
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string word = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    // An empty word is not in the set, so empty text, "lanczos+" and "area++sinc" are refused.
    if (!names.count(word)) return false;
    if (plus == std::string::npos) return true;
    start = plus + 1;
  }
}

}  // namespace

void check_common_args(const Args& a) {
  // Written as "not within range" so that NaN, for which both comparisons are false, is refused
  // too. An option that was not given is passed over.
  if (auto ss = a.number("ss"); ss && !(*ss >= 0 && *ss <= MAX_SECONDS))
    fatal("--ss には 0 から 1000000000 までの秒数を指定してください: " + a.str("ss"));
  // Unlike the start position, a length of 0 is refused.
  if (auto t = a.number("duration"); t && !(*t > 0 && *t <= MAX_SECONDS))
    fatal("-t/--duration には 0 より大きく 1000000000 までの秒数を指定してください: " +
          a.str("duration"));
  if (auto l = a.number("loudness"); l && !(*l >= -70 && *l <= -5))
    fatal("--loudness には -70 から -5 までの数 (LUFS) を指定してください: " + a.str("loudness"));
  if (!scale_flags_ok(a.str("scale_flags")))
    fatal("--scale-flags には ffmpeg の縮小方法の名前 (lanczos, area, bicubic, neighbor, "
          "spline など。+ でつなげられます) を指定してください: " +
          a.str("scale_flags"));
}

// Catches "inf" and "nan", which the parser accepts as numbers. It stands apart because
// add_common_args does not define this option.
void check_dither_strength(const Args& a) {
  if (auto d = a.number("dither_strength"); d && !std::isfinite(*d))
    fatal("--dither-strength には有限の数を指定してください: " + a.str("dither_strength"));
}

}  // namespace convlib
