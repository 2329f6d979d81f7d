#include "common/extract_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <regex>
#include <set>

#include "common/convlib.h"
#include "common/numtext.h"
#include "common/paths.h"
#include "common/runner.h"

namespace convlib {

double to_double(const mpq_class& q) {
  // mpq_get_d truncates; pick the nearer of the two neighbouring doubles exactly.
  double t = q.get_d();
  // Truncation moves towards zero, so the other candidate is one step away from zero. Zero itself
  // leaves at the equality test below.
  double o = std::nextafter(t, sgn(q) < 0 ? -INFINITY : INFINITY);
  mpq_class qt(t), qo(o);
  if (qt == q) return t;
  mpq_class mid = (qt + qo) / 2;
  // Comparing magnitudes lets one test serve both signs.
  int c = cmp(abs(q), abs(mid));
  if (c < 0) return t;
  if (c > 0) return o;
  int e;
  // A tie goes to the even mantissa: for 2^53 + 1, t is 2^53 with mantissa 2^52, which is even, so
  // t wins over 2^53 + 2.
  double mt = std::frexp(t, &e) * 9007199254740992.0;  // 2^53: the mantissa as an integer
  return std::fmod(mt, 2.0) == 0 ? t : o;
}

long nearest(const mpq_class& q) { return round_half_even(q).get_si(); }

namespace {

std::string ratio_text(const mpq_class& q) {
  if (q.get_den() == 1) return q.get_num().get_str();
  return q.get_num().get_str() + "/" + q.get_den().get_str();
}

// A detected rectangle that lies inside the frame and has an area; anything else is noise.
bool usable(const CropRect& c, const ProbeResult& p) {
  // The offsets are tested before they are subtracted, and the subtraction avoids a sum x + w that
  // could overflow.
  return c.w > 0 && c.h > 0 && c.x >= 0 && c.y >= 0 && c.w <= p.w - c.x && c.h <= p.h - c.y;
}

std::string shape_name(const std::string& asp) { return asp == "A" ? "4:3" : "16:9"; }

// The crop window that the shape needs is larger than the picture (a picture of a pixel or two).
std::string too_small(const PicturePlan& r, const std::string& WH) {
  return "映像が小さすぎます (" + std::to_string(r.cw) + "x" + std::to_string(r.ch) + ")。" +
         shape_name(r.asp) + " の " + WH + " に切り出せません";
}

// Fitted into the frame, the picture would keep no line (or no column) at all.
std::string too_thin(const std::string& size, const std::string& WH, const std::string& asp,
                     const char* side) {
  return "映像が細長すぎます (" + size + ")。" + shape_name(asp) + " の " + WH +
         " に収めると映像の" + side + "が 0 になります";
}

// True when frames of the probed size pass the fitting filters below unchanged: pad takes their
// pixel format as it is (not so palettes, packed 4- to 6-bit or 16-bit RGB, ...: they would be
// converted on the way), and an odd size is whole in chroma samples (pad drops an odd last
// column or line of a subsampled picture).
bool fit_passes(const ProbeResult& p, bool sdr) {
  if (sdr) return true;  // the HDR filters end in planar RGB
  static const std::set<std::string> packed = {"rgb24", "bgr24", "rgba", "bgra", "argb",
                                               "abgr",  "0rgb",  "rgb0", "0bgr", "bgr0", "ya8"};
  static const std::set<std::string> subsampled_packed = {"nv12", "nv21", "yuyv422", "uyvy422"};
  const std::string& f = p.pix_fmt;
  auto starts = [&](const char* head) { return f.compare(0, std::strlen(head), head) == 0; };
  const bool floats = f.find("f32") != std::string::npos || f.find("f16") != std::string::npos;
  const bool whole = packed.count(f) || ((starts("gbr") || starts("gray")) && !floats) ||
                     starts("yuv444") || starts("yuvj444") || starts("yuva444");
  if (whole) return true;
  const bool quarter = starts("yuv411") || starts("yuvj411") || starts("yuv410");
  const long wn = quarter ? 4 : 2, hn = starts("yuv410") ? 4 : 2;
  const bool whole_chroma = p.w % wn == 0 && p.h % hn == 0;
  return whole_chroma && (subsampled_packed.count(f) || (starts("yuv") && !floats));
}

}  // namespace

std::vector<std::string> fit_to_probed(const ProbeResult& p) {
  const std::string W = std::to_string(p.w), H = std::to_string(p.h);
  const std::string n = p.sar.get_num().get_str(), d = p.sar.get_den().get_str();
  // The frame's display ratio (ffmpeg's dar) against the probed one, in stored pixels.
  const std::string to_stored = p.sar == 1 ? "" : "*" + d + "/" + n;
  const std::string to_shown = p.sar == 1 ? "" : "*" + n + "/" + d;
  std::vector<std::string> f = {"scale=min(" + W + "\\,round(" + H + "*dar" + to_stored +
                                ")):min(" + H + "\\,round(" + W + to_shown + "/dar))"};
  f.push_back("pad=" + W + ":" + H + ":-1:-1");
  return f;
}

std::vector<std::string> hdr_to_sdr(const ProbeResult& p) {
  if (p.transfer != "smpte2084" && p.transfer != "arib-std-b67") return {};
  // The source's own description where zscale knows the name, else what HDR video uses.
  static const std::set<std::string> primaries = {
      "bt709",  "bt470m",   "bt470bg",  "smpte170m", "smpte240m", "film",
      "bt2020", "smpte428", "smpte431", "smpte432",  "jedec-p22", "ebu3213"};
  static const std::set<std::string> matrices = {
      "gbr",      "bt709",   "fcc",    "bt470bg", "smpte170m",         "ycgco",
      "bt2020nc", "bt2020c", "ictcp",  "chroma-derived-nc", "chroma-derived-c"};
  const std::string pin = primaries.count(p.primaries) ? p.primaries : "bt2020";
  const std::string min = matrices.count(p.matrix) ? p.matrix : "bt2020nc";
  const std::string rin = p.range == "pc" ? "pc" : "tv";
  // The order matters: tonemap needs linear light in floating-point RGB, so the first zscale
  // linearises, and the BT.709 transfer is applied only after the highlights are compressed.
  return {"zscale=tin=" + p.transfer + ":pin=" + pin + ":min=" + min + ":rin=" + rin +
              ":t=linear:npl=100:p=bt709",
          "format=gbrpf32le", "tonemap=tonemap=mobius:param=0.9", "zscale=tin=linear:t=bt709",
          "format=gbrp"};
}

std::vector<std::string> plan_pick(const ProbeResult& p) {
  if (!p.several) return {};
  return {"-map", "0:" + std::to_string(p.stream)};
}

std::vector<std::string> plan_sound_mix(const ProbeResult& p) {
  if (p.sound < 0) return {};
  // rematrix_maxval=1 keeps the downmix's weights summing to at most 1, as they do when ffmpeg
  // writes 8-bit sound straight from the source's channels. async=1 fills a hole in the
  // timestamps with silence and drops an overlap once it exceeds min_hard_comp (in seconds),
  // here well within one frame; it leaves continuous sound as it is.
  const long rate = p.sound_rate > 0 ? p.sound_rate : 48000;
  return {"-map", "0:" + std::to_string(p.sound), "-af",
          "aresample=ochl=mono:osr=" + std::to_string(rate) +
              ":osf=flt:rematrix_maxval=1:async=1:min_hard_comp=0.04",
          "-c:a", "pcm_f32le", "-map_metadata", "-1", "-map_chapters", "-1", "-f", "nut"};
}

std::vector<std::string> plan_hold(const Args& a, const ProbeResult& p) {
  if (p.sound < 0 || !p.sound_end || !p.picture_end) return {};
  // Source times: --ss counts from the container's start, -t from there.
  const double from = p.start + a.number("ss").value_or(0.0);
  double until = *p.sound_end;
  if (auto t = a.number("duration")) until = std::min(until, from + *t);
  // A picture that ends before the selection starts gives no frame to hold.
  if (*p.picture_end <= from) return {};
  const double hold = until - *p.picture_end;
  if (!(hold > 1.0)) return {};
  // To the millisecond: a length of ffprobe's own precision.
  return {"tpad=stop_mode=clone:stop_duration=" + time_text(std::round(hold * 1000) / 1000)};
}

std::vector<std::string> plan_sound_filter(const std::vector<std::string>& af) {
  // Sample 0 of the file is the time of the first frame: aresample pads or drops by timestamp.
  const std::string align = "aresample=first_pts=0";
  // Both filters share one "-af", because ffmpeg would let a second one replace the first.
  return {"-af", af.size() == 2 ? af[1] + "," + align : align};
}

std::string time_text(double v) {
  char buf[512];
  // Fixed form can run to over 300 characters for extreme doubles, which is why the buffer is so
  // large.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

PicturePlan plan_picture(const Args& a, const ProbeResult& p, const std::optional<CropRect>& c_in,
                         double fps) {
  PicturePlan r;
  r.cw = p.w;
  r.ch = p.h;
  std::vector<std::string> pre;
  std::optional<CropRect> c = c_in;
  if (c && !usable(*c, p)) c.reset();
  const std::string size = std::to_string(p.w) + "x" + std::to_string(p.h);
  if (a.flag("autocrop")) {
    if (c && (c->w < p.w || c->h < p.h)) {
      r.cw = c->w;
      r.ch = c->h;
      r.cx = c->x;
      r.cy = c->y;
      std::string rect = std::to_string(r.cw) + ":" + std::to_string(r.ch) + ":" +
                         std::to_string(r.cx) + ":" + std::to_string(r.cy);
      pre.push_back("crop=" + rect);
      r.lines.push_back("黒帯を検出: " + size + " → " + std::to_string(r.cw) + "x" +
                        std::to_string(r.ch) + "+" + std::to_string(r.cx) + "+" +
                        std::to_string(r.cy));
    }
  } else if (c && (static_cast<double>(c->w) < static_cast<double>(p.w) * 0.97 ||
                   static_cast<double>(c->h) < static_cast<double>(p.h) * 0.97)) {
    mpq_class ratio = mpq_class(c->w) * p.sar / c->h;
    r.lines.push_back("※ 黒帯らしきものがあります (" + size + " のうち映像は " +
                      std::to_string(c->w) + "x" + std::to_string(c->h) + ", 縦横比 " +
                      fixed(to_double(ratio), 3) + ")。--autocrop を付けると除きます");
  }

  r.dar = mpq_class(r.cw) * p.sar / r.ch;
  std::string aspect = a.str("aspect");
  if (aspect == "A" || aspect == "B")
    r.asp = aspect;
  else
    r.asp = r.dar < mpq_class(155, 100) ? "A" : "B";
  r.W = GEOM.at(r.asp).first;
  r.H = GEOM.at(r.asp).second;
  const mpq_class tgt = TARGET.at(r.asp);
  const std::string WH = std::to_string(r.W) + "x" + std::to_string(r.H);
  r.lines.push_back("元映像: " + size + " SAR " + ratio_text(p.sar) + " → 表示縦横比 " +
                    fixed(to_double(r.dar), 3) + "  ⇒  " + (r.asp == "A" ? "4:3" : "16:9") + " " +
                    WH);

  r.vf = plan_hold(a, p);
  r.vf.push_back("fps=" + fixed(fps, 6));
  const std::vector<std::string> sdr = hdr_to_sdr(p);
  r.vf.insert(r.vf.end(), sdr.begin(), sdr.end());
  // A source may change its picture size mid-stream; every later filter is made for the
  // probed size.
  if (fit_passes(p, !sdr.empty())) {
    const std::vector<std::string> fit = fit_to_probed(p);
    r.vf.insert(r.vf.end(), fit.begin(), fit.end());
  }
  r.vf.insert(r.vf.end(), pre.begin(), pre.end());
  const mpq_class tol(1005, 1000);
  const bool wider = r.dar > tgt * tol, taller = r.dar < tgt / tol;
  const std::string flags = ":flags=" + a.str("scale_flags");
  const std::string W = std::to_string(r.W), H = std::to_string(r.H);
  if (a.str("wide") == "fit") {
    if (a.flag("denoise")) r.vf.push_back("hqdn3d");
    if (wider) {
      long hc = nearest(r.H * tgt / r.dar);
      if (hc < 1) r.problem = too_thin(size, WH, r.asp, "高さ");
      r.vf.push_back("scale=" + W + ":" + std::to_string(hc) + flags);
      r.vf.push_back("pad=" + W + ":" + H + ":0:" + std::to_string((r.H - hc) / 2) + ":black");
      r.lines.push_back("  上下に黒帯: 映像の高さ " + std::to_string(hc) + "/" + H);
    } else if (taller) {
      long wc = nearest(r.W * r.dar / tgt);
      if (wc < 1) r.problem = too_thin(size, WH, r.asp, "幅");
      r.vf.push_back("scale=" + std::to_string(wc) + ":" + H + flags);
      r.vf.push_back("pad=" + W + ":" + H + ":" + std::to_string((r.W - wc) / 2) + ":0:black");
      r.lines.push_back("  左右に黒帯: 映像の幅 " + std::to_string(wc) + "/" + W);
    } else {
      r.vf.push_back("scale=" + W + ":" + H + flags);
    }
  } else {
    if (wider) {
      long nw = even(r.ch * tgt / p.sar);
      if (nw > r.cw) r.problem = too_small(r, WH);
      r.vf.push_back("crop=" + std::to_string(nw) + ":" + std::to_string(r.ch));
      double cut = 100.0 * (1.0 - static_cast<double>(nw) / static_cast<double>(r.cw));
      r.lines.push_back("  左右をカット: 幅 " + std::to_string(r.cw) + " → " + std::to_string(nw) +
                        " (" + fixed(cut, 0) + "% カット)");
    } else if (taller) {
      long nh = even(r.cw * p.sar / tgt);
      if (nh > r.ch) r.problem = too_small(r, WH);
      r.vf.push_back("crop=" + std::to_string(r.cw) + ":" + std::to_string(nh));
      double cut = 100.0 * (1.0 - static_cast<double>(nh) / static_cast<double>(r.ch));
      r.lines.push_back("  上下をカット: 高さ " + std::to_string(r.ch) + " → " +
                        std::to_string(nh) + " (" + fixed(cut, 0) + "% カット)");
    }
    if (a.flag("denoise")) r.vf.push_back("hqdn3d");
    r.vf.push_back("scale=" + W + ":" + H + flags);
  }
  r.vf.push_back("setsar=1");
  return r;
}

OutputPaths plan_paths(const Args& a, const std::string& ext) {
  OutputPaths r;
  std::string o = a.str("out");
  // With -o out/clip.x and ext QXM, the movie is out/clip.QXM, the name clip and the default work
  // folder out/clip_work. Without -o the movie lands beside the input.
  r.base = paths::splitext(o.empty() ? a.str("input") : o).first;
  r.out = r.base + "." + ext;
  r.name = paths::basename(r.base);
  std::string w = a.str("work");
  r.work = w.empty() ? r.base + "_work" : w;
  r.img = paths::join(r.work, "img");
  return r;
}

bool fits_8_3(const std::string& name) {
  // The pattern admits ASCII only, so its length in bytes is its length in characters.
  static const std::regex re("[A-Za-z0-9_\\-$#&@!%'()^~{}]+");
  // The pattern has no dot and needs at least one character, so "a.b" and an empty name both fail.
  return name.size() <= 8 && std::regex_match(name, re);
}

std::string name_warning(const std::string& name, const std::string& ext) {
  return "※ 出力名 " + name + "." + ext +
         " は MSX-DOS の 8.3 形式に合いません (半角英数 8 文字以内)。-o で名前を指定するか、"
         "コピーするときに付け直してください";
}

std::vector<std::string> plan_tsel(const Args& a) {
  // Kept apart from "-i" because ffmpeg seeks in the input only when "-ss" precedes it.
  if (auto ss = a.number("ss")) return {"-ss", time_text(*ss)};
  return {};
}

std::vector<std::string> plan_tsel_in(const Args& a) {
  std::vector<std::string> r = {"-i", child_path(a.str("input"))};
  if (auto t = a.number("duration")) {
    // Placed after the input, "-t" limits the output, counted from the seek point.
    r.push_back("-t");
    r.push_back(time_text(*t));
  }
  return r;
}

std::string escape_percent(const std::string& path) {
  std::string r;
  for (char ch : path) {
    // Apply this to the folder alone, before the file pattern is joined on, or the pattern's own
    // %05d would be doubled too.
    if (ch == '%') r += '%';
    r += ch;
  }
  return r;
}

}  // namespace convlib
