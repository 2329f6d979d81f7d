#include "common/extract.h"

#include <unistd.h>

#include <iostream>
#include <regex>

#include "common/extract_plan.h"
#include "common/fatal.h"
#include "common/paths.h"
#include "common/probe.h"
#include "common/runner.h"
#include "common/workdir.h"

namespace convlib {

std::optional<std::string> normalization_type(const std::string& err_text) {
  static const std::regex re("\"normalization_type\"\\s*:\\s*\"(\\w+)\"");
  std::smatch m;
  if (!std::regex_search(err_text, m, re)) return std::nullopt;
  return m[1].str();
}

Extracted extract(const Args& a, const std::string& ext, int steps, std::optional<double> fps,
                  int fs, bool msx_name) {
  const double rate = fps ? *fps : PCM_HZ / BLOCK_SAMPLES;
  const std::string input = a.str("input");
  check_common_args(a);
  const ProbeResult p = probe(input);
  const OutputPaths op = plan_paths(a, ext);
  check_work(op.work);  // refuse a folder of the user's before any ffmpeg runs
  const std::optional<CropRect> c =
      detect_crop(input, p.dur, a.number("ss"), a.number("duration"), plan_pick(p));
  const PicturePlan pic = plan_picture(a, p, c, rate);
  if (!pic.problem.empty()) fatal(input + ": " + pic.problem);
  for (const auto& line : pic.lines) std::cout << line << '\n';

  if (msx_name && !fits_8_3(op.name)) std::cout << name_warning(op.name, ext) << '\n';
  prepare_work(op.work, op.img);

  std::vector<std::string> src = plan_tsel(a);
  const std::vector<std::string> tsel_in = plan_tsel_in(a);

  // Step 1: the frames.
  std::cout << "[1/" << steps << "] 映像 → BMP" << '\n';
  std::string vf;
  for (size_t i = 0; i < pic.vf.size(); ++i) vf += (i ? "," : "") + pic.vf[i];
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), src.begin(), src.end());
  cmd.insert(cmd.end(), tsel_in.begin(), tsel_in.end());
  for (const std::string& s : plan_pick(p)) cmd.push_back(s);
  for (const std::string& s : {std::string("-an"), std::string("-vf"), vf, std::string("-pix_fmt"),
                               std::string("bgr24")})
    cmd.push_back(s);
  cmd.push_back(paths::join(escape_percent(child_path(op.img)), "img_%05d.bmp"));
  run(cmd);

  // Step 2: the sound, normalised in a second pass with the measured values.
  std::cout << "[2/" << steps << "] 音声 → WAV (" << fs << "Hz 8bit mono)" << std::endl;
  std::optional<std::string> wav = paths::join(op.img, "img.wav");
  src.insert(src.end(), tsel_in.begin(), tsel_in.end());
  std::vector<std::string> af;
  if (!a.flag("no_normalize")) {
    if (auto f = loudnorm_filter(src, *a.number("loudness")))
      af = {"-af", *f + ":print_format=json"};
    else
      std::cout << "  (音量を測定できません: 正規化なしで続けます)" << '\n';
  }
  cmd = {"ffmpeg", "-hide_banner", "-nostats", "-y"};
  cmd.insert(cmd.end(), src.begin(), src.end());
  cmd.push_back("-vn");
  for (const std::string& s : plan_sound_filter(af)) cmd.push_back(s);
  for (const std::string& s : {std::string("-ac"), std::string("1"), std::string("-ar"),
                               std::to_string(fs), std::string("-acodec"), std::string("pcm_u8"),
                               child_path(*wav)})
    cmd.push_back(s);
  Captured snd = capture(cmd);
  if (!snd.started || snd.status != 0 || !paths::is_file(*wav)) {
    // A half-written file must not be taken for the sound.
    if (paths::is_file(*wav)) ::unlink(wav->c_str());
    std::cout << "  (音声なし: 無音で作ります)" << '\n';
    wav.reset();
  } else if (!af.empty()) {
    std::optional<std::string> type = normalization_type(snd.err);
    if (type && *type != "linear")
      std::cout << "  ※ 音量の正規化が「dynamic」方式になりました (全体を同じ倍率で上げるとピークが"
                   "収まらないため、場面ごとに音量を変えています)。\n"
                   "     静かな場面で背景のノイズが持ち上がることがあります。気になる場合は "
                   "--loudness を下げるか --no-normalize を試してください\n";
  }
  std::cout.flush();

  Extracted x;
  x.asp = pic.asp;
  x.W = pic.W;
  x.H = pic.H;
  x.out = op.out;
  x.work = op.work;
  x.img = op.img;
  x.wav = wav;
  return x;
}

void finish_conversion(const Args& a, const Extracted& x) {
  if (!a.flag("keep")) remove_work(x.work);
  std::cout << "完成: " << x.out << std::endl;
}

}  // namespace convlib
