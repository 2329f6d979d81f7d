#include "common/probe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/fatal.h"
#include "common/filterlog.h"
#include "common/numtext.h"
#include "common/paths.h"
#include "common/runner.h"
#include "common/stop.h"

namespace convlib {

namespace {

using json = nlohmann::json;

// A decimal text read whole as a finite double (blanks around it allowed), or absent: "nan"
// and "inf" are no numbers of a report.
std::optional<double> number_text(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  size_t e = s.find_last_not_of(" \t\r\n");
  std::string t = s.substr(b, e - b + 1);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A JSON member as a double: a number, or a text holding one.
std::optional<double> json_double(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return number_text(v.get<std::string>());
  return std::nullopt;
}

// A digit run as a long; absent when it does not fit.
std::optional<long> digits_long(const std::string& s) {
  long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow and an empty text through `ec`; the pointer test refuses anything
  // left after the digits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The run of decimal digits at `at`; `at` moves past it.
std::string digit_run(const std::string& s, size_t* at) {
  const size_t from = *at;
  while (*at < s.size() && s[*at] >= '0' && s[*at] <= '9') ++*at;
  return s.substr(from, *at - from);
}

// Matroska's DURATION tag "H:MM:SS.fraction" (digits and one point only) in seconds, or absent.
std::optional<double> duration_tag(const std::string& s) {
  size_t at = 0;
  const std::string h = digit_run(s, &at);
  if (h.empty() || at >= s.size() || s[at++] != ':') return std::nullopt;
  const std::string m = digit_run(s, &at);
  if (m.empty() || at >= s.size() || s[at++] != ':') return std::nullopt;
  std::string sec = digit_run(s, &at);
  if (at < s.size() && s[at] == '.') {
    ++at;
    sec += "." + digit_run(s, &at);
  }
  if (sec.empty() || sec[0] == '.' || at != s.size()) return std::nullopt;
  const double v = std::strtod(h.c_str(), nullptr) * 3600.0 +
                   std::strtod(m.c_str(), nullptr) * 60.0 + std::strtod(sec.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A stream of the report that is a picture: ffprobe says so, or says nothing of its type.
bool is_video(const json& s) {
  if (!s.is_object()) return false;
  auto t = s.find("codec_type");
  return t == s.end() || (t->is_string() && t->get<std::string>() == "video");
}

bool is_audio(const json& s) {
  auto t = s.is_object() ? s.find("codec_type") : s.end();
  return s.is_object() && t != s.end() && t->is_string() && t->get<std::string>() == "audio";
}

// A disposition mark of a stream.
bool flag(const json& s, const char* key) {
  auto d = s.find("disposition");
  if (d == s.end() || !d->is_object()) return false;
  auto v = d->find(key);
  return v != d->end() && v->is_number_integer() && v->get<long long>() != 0;
}

// A member that ffprobe writes as an integer (or as a text holding one), or absent.
std::optional<long> json_long(const json& s, const char* key) {
  auto v = s.find(key);
  if (v == s.end()) return std::nullopt;
  if (v->is_number_integer()) return v->get<long>();
  if (v->is_string()) return digits_long(v->get<std::string>());
  return std::nullopt;
}

}  // namespace

mpq_class parse_sar(const std::string& text) {
  size_t at = 0;
  const std::string num = digit_run(text, &at);
  if (num.empty() || at >= text.size() || text[at] != ':') return 1;
  ++at;
  const std::string den = digit_run(text, &at);
  if (den.empty()) return 1;
  mpz_class n(num, 10), d(den, 10);
  if (n <= 0 || d <= 0) return 1;
  mpq_class q(n, d);
  q.canonicalize();
  return q;
}

long pick_video(const json& streams) {
  long best = -1;
  double best_score = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const json& s = streams[i];
    if (!is_video(s) || flag(s, "attached_pic")) continue;
    auto w = s.find("width"), h = s.find("height");
    double area = 0;
    if (w != s.end() && h != s.end() && w->is_number() && h->is_number())
      area = w->get<double>() * h->get<double>();
    double score = area + (flag(s, "default") ? 5000000.0 : 0.0);
    if (best < 0 || score > best_score) {
      best = static_cast<long>(i);
      best_score = score;
    }
  }
  return best;
}

bool deep_samples(const std::string& name) {
  if (name.size() < 3) return false;
  const std::string order = name.substr(name.size() - 2);
  if (order != "le" && order != "be") return false;
  for (const char* packed : {"rgb565", "bgr565", "rgb555", "bgr555", "rgb444", "bgr444"})
    if (name.compare(0, 6, packed) == 0) return false;
  return true;
}

bool quarter_turn(double rotation) {
  // ffmpeg rounds the angle to whole degrees and turns by a quarter within one degree of it.
  double theta = -std::round(rotation);
  // Brings the angle into one turn: rotation 90 gives -90 and then 270, rotation -90 gives 90. A
  // rotation of 89.6 was rounded to 90 and counts, but 89 ends at 271, exactly one degree off, and
  // does not.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  return std::fabs(theta - 90) < 1.0 || std::fabs(theta - 270) < 1.0;
}

std::string parse_probe(const std::string& json_text, ProbeResult* r) {
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "ffprobe の出力が JSON ではありません";
  auto streams = j.find("streams");
  if (streams == j.end() || !streams->is_array() || streams->empty())
    return "映像のストリームがありません";
  const long pick = pick_video(*streams);
  const auto videos = std::count_if(streams->begin(), streams->end(), is_video);
  if (videos == 0) return "映像のストリームがありません";
  if (pick < 0) return "映像のストリームがありません (あるのはカバー画像だけです)";
  const json& s = (*streams)[pick];
  auto w = s.find("width"), h = s.find("height");
  if (w == s.end() || h == s.end() || !w->is_number_integer() || !h->is_number_integer() ||
      w->get<long>() <= 0 || h->get<long>() <= 0)
    return "映像の大きさが分かりません";
  r->w = w->get<long>();
  r->h = h->get<long>();
  r->sar = 1;
  auto sar = s.find("sample_aspect_ratio");
  if (sar != s.end() && sar->is_string()) r->sar = parse_sar(sar->get<std::string>());
  auto index = s.find("index");
  r->stream = index != s.end() && index->is_number_integer() ? index->get<long>() : pick;
  r->several = videos > 1;
  r->picture_end = stream_end(s);
  auto programs = j.find("programs");
  const long sound = pick_sound(*streams, programs != j.end() ? *programs : json(), r->stream);
  r->sound = -1;
  r->sound_rate = 0;
  r->sound_end.reset();
  if (sound >= 0) {
    const json& a = (*streams)[sound];
    r->sound = json_long(a, "index").value_or(sound);
    r->sound_rate = std::max(json_long(a, "sample_rate").value_or(0), 0L);
    r->sound_end = stream_end(a);
  }
  auto text = [&](const char* key) {
    auto v = s.find(key);
    return v != s.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  r->transfer = text("color_transfer");
  r->primaries = text("color_primaries");
  r->matrix = text("color_space");
  r->range = text("color_range");
  r->pix_fmt = text("pix_fmt");
  const std::optional<double> raw_bits = number_text(text("bits_per_raw_sample"));
  r->deep = deep_samples(r->pix_fmt) || (raw_bits && *raw_bits > 8);
  // ffmpeg turns the frames by the display matrix as it decodes them: take the shown size.
  auto sides = s.find("side_data_list");
  if (sides != s.end() && sides->is_array()) {
    for (const json& sd : *sides) {
      if (!sd.is_object() || !sd.contains("rotation") || !sd["rotation"].is_number()) continue;
      if (quarter_turn(sd["rotation"].get<double>())) {
        std::swap(r->w, r->h);
        r->sar = 1 / r->sar;
      }
      break;
    }
  }
  r->dur = 0.0;
  r->start = 0.0;
  auto fmt = j.find("format");
  if (fmt != j.end() && fmt->is_object()) {
    // A picture file is read by a "..._pipe" demuxer (png_pipe, bmp_pipe) or by image2 (JPEG).
    auto name = fmt->find("format_name");
    if (name != fmt->end() && name->is_string()) {
      const std::string& n = name->get_ref<const std::string&>();
      r->still = n == "image2" || (n.size() > 5 && n.compare(n.size() - 5, 5, "_pipe") == 0);
    }
    auto start = fmt->find("start_time");
    if (start != fmt->end()) r->start = json_double(*start).value_or(0.0);
    if (!std::isfinite(r->start)) r->start = 0.0;
    auto d = fmt->find("duration");
    // "N/A" is ffprobe's own word for a duration it does not know.
    if (d != fmt->end() && !d->is_null() && !(d->is_string() && (d->get<std::string>().empty() ||
                                                               d->get<std::string>() == "N/A"))) {
      std::optional<double> v = json_double(*d);
      if (!v || !std::isfinite(*v))
        return "長さ (duration) が数ではありません: " +
               (d->is_string() ? d->get<std::string>() : std::string(d->type_name()));
      r->dur = *v;
    }
  }
  // No stream ends after its container. Matroska's DURATION tag, as ffmpeg writes it, is where
  // the stream ends rather than how long it lasts: added to a late start it would overshoot.
  for (std::optional<double>* end : {&r->sound_end, &r->picture_end})
    if (*end && r->dur > 0) *end = std::min(**end, r->start + r->dur);
  return "";
}

ProbeResult probe(const std::string& path) {
  Captured c = capture({"ffprobe", "-v", "error", "-show_entries",
                        "stream=index,codec_type,width,height,sample_aspect_ratio,color_transfer,"
                        "color_primaries,color_space,color_range,pix_fmt,bits_per_raw_sample,"
                        "channels,sample_rate,start_time,"
                        "duration:stream_disposition=default,attached_pic:stream_side_data="
                        "rotation:stream_tags=DURATION:program_stream=index:format=duration,"
                        "format_name,start_time",
                        "-of", "json", child_path(path)});
  if (!c.started) cannot_start("ffprobe", c.error);
  if (c.status != 0) fatal("ffprobe で読めません: " + path + "\n" + c.err);
  ProbeResult r;
  std::string problem = parse_probe(c.out, &r);
  // ffprobe has read the file: what it found is the file's, told in one line.
  if (!problem.empty()) fatal(path + ": " + problem);
  return r;
}

long pick_sound(const json& streams, const json& programs, long video) {
  if (!streams.is_array()) return -1;
  // The indexes of the streams that share a programme with the picture.
  std::vector<long> beside;
  if (programs.is_array()) {
    for (const json& prog : programs) {
      auto members = prog.is_object() ? prog.find("streams") : prog.end();
      if (!prog.is_object() || members == prog.end() || !members->is_array()) continue;
      std::vector<long> ids;
      for (const json& m : *members)
        if (auto id = m.is_object() ? json_long(m, "index") : std::nullopt) ids.push_back(*id);
      if (std::find(ids.begin(), ids.end(), video) != ids.end())
        beside.insert(beside.end(), ids.begin(), ids.end());
    }
  }
  auto in_programme = [&](size_t i) {
    const long id = json_long(streams[i], "index").value_or(static_cast<long>(i));
    return std::find(beside.begin(), beside.end(), id) != beside.end();
  };
  bool any_beside = false;
  for (size_t i = 0; i < streams.size(); ++i) any_beside |= is_audio(streams[i]) && in_programme(i);
  long best = -1;
  long best_score = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const json& s = streams[i];
    if (!is_audio(s) || (any_beside && !in_programme(i))) continue;
    const long channels = std::clamp(json_long(s, "channels").value_or(0), 0L, 1000000L);
    const long score = channels + (flag(s, "default") ? 5000000 : 0);
    if (best < 0 || score > best_score) {
      best = static_cast<long>(i);
      best_score = score;
    }
  }
  return best;
}

std::optional<double> stream_end(const json& st) {
  if (!st.is_object()) return std::nullopt;
  // A number that ffprobe writes as text; absent when it is not one.
  auto seconds = [](const json& v) -> std::optional<double> {
    if (!v.is_string()) return std::nullopt;
    const std::string t = v.get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end || !std::isfinite(d)) return std::nullopt;
    return d;
  };
  std::optional<double> len;
  if (st.contains("duration")) len = seconds(st["duration"]);
  if (!len && st.contains("tags") && st["tags"].is_object()) {
    const json& tags = st["tags"];
    auto tag = tags.find("DURATION");
    if (tag != tags.end() && tag->is_string()) len = duration_tag(tag->get<std::string>());
  }
  if (!len) return std::nullopt;
  std::optional<double> start;
  if (st.contains("start_time")) start = seconds(st["start_time"]);
  const double end = start.value_or(0.0) + *len;  // two huge numbers may sum to infinity
  if (!std::isfinite(end)) return std::nullopt;
  return end;
}

std::optional<Loudness> parse_loudnorm(const std::string& err_text) {
  // The last report is the one of the whole sound.
  const std::vector<LoudnormReport> reports = loudnorm_reports(err_text);
  if (reports.empty()) return std::nullopt;
  Loudness L;
  const std::pair<const char*, double*> keys[] = {{"input_i", &L.input_i},
                                                  {"input_tp", &L.input_tp},
                                                  {"input_lra", &L.input_lra},
                                                  {"input_thresh", &L.input_thresh},
                                                  {"target_offset", &L.target_offset}};
  for (auto [key, dst] : keys) {
    const std::optional<std::string> text = report_value(reports.back(), key);
    if (!text) return std::nullopt;
    std::optional<double> v = number_text(*text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    *dst = *v;
  }
  return L;
}

std::optional<std::string> loudnorm_filter(const std::vector<std::string>& src_args, double target,
                                           std::string* line, const std::string& dir, int* status,
                                           double tp, double lra) {
  std::string base =
      "loudnorm=I=" + shortest(target) + ":TP=" + shortest(tp) + ":LRA=" + shortest(lra);
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-nostats"};
  cmd.insert(cmd.end(), src_args.begin(), src_args.end());
  for (const char* s : {"-vn", "-af"}) cmd.push_back(s);
  cmd.push_back(base + ":print_format=json");
  for (const char* s : {"-f", "null", "-"}) cmd.push_back(s);
  Captured c = capture(cmd, dir);
  // A program that cannot be started (too many open files or processes) says nothing of the sound.
  if (!c.started) cannot_start(cmd.at(0), c.error);
  if (status) *status = c.status;
  if (!c.started || c.status != 0) return std::nullopt;
  std::optional<Loudness> L = parse_loudnorm(c.err);
  if (!L) return std::nullopt;
  *line = "  音量: " + fixed(L->input_i, 1) + " LUFS (ピーク " + fixed(L->input_tp, 1) +
          " dBTP) → " + shortest(target) + " LUFS";
  return base + ":measured_I=" + shortest(L->input_i) + ":measured_TP=" + shortest(L->input_tp) +
         ":measured_LRA=" + shortest(L->input_lra) + ":measured_thresh=" +
         shortest(L->input_thresh) + ":offset=" + shortest(L->target_offset) + ":linear=true";
}

// Starts 30 percent into the part to be converted, held between 0 and 120 seconds, counted from
// `ss`. `t` wins over `dur`, and a zero counts as not given. With dur 1000 and ss 60 the offset
// 300 is cut to 120 and the result is 180.
double crop_window_start(double dur, std::optional<double> ss, std::optional<double> t) {
  double base = (t && *t != 0) ? *t : (dur != 0 ? dur : 0.0);
  double off = std::min(std::max(0.3 * base, 0.0), 120.0);
  double start = (ss && *ss != 0) ? *ss : 0.0;
  return start + off;
}

namespace {

// A whole number of digits only (no sign), small enough for a picture, or absent.
std::optional<long> picture_number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Where the detection's report file goes: the folder for temporary files.
std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

std::optional<CropRect> most_frequent_crop(const std::string& report) {
  // One frame's entry: its "frame:..." line, then one "key=value" line per metadata key.
  constexpr std::string_view key = "lavfi.cropdetect.";
  std::vector<CropRect> seen;
  std::optional<long> v[4];  // w, h, x, y of the entry being read
  auto close_entry = [&] {
    if (v[0] && v[1] && v[2] && v[3]) seen.push_back(CropRect{*v[0], *v[1], *v[2], *v[3]});
    for (auto& n : v) n.reset();
  };
  each_line(report, [&](std::string_view line) {
    if (line.substr(0, 6) == "frame:") return close_entry();
    if (line.substr(0, key.size()) != key) return;
    line.remove_prefix(key.size());
    const size_t eq = line.find('=');
    if (eq != 1) return;
    const char* names = "whxy";
    if (const char* at = std::strchr(names, line[0]); at && *at)
      v[at - names] = picture_number(line.substr(2));
  });
  close_entry();
  if (seen.empty()) return std::nullopt;
  std::unordered_map<std::string, size_t> index;            // "W:H:X:Y" to its place in `tally`
  std::vector<std::pair<CropRect, size_t>> tally;           // in order of first appearance
  for (const CropRect& c : seen) {
    const std::string k = std::to_string(c.w) + ":" + std::to_string(c.h) + ":" +
                          std::to_string(c.x) + ":" + std::to_string(c.y);
    auto [it, added] = index.emplace(k, tally.size());
    if (added) tally.emplace_back(c, 0);
    ++tally[it->second].second;
  }
  const auto* best = &tally.front();
  for (const auto& t : tally)
    if (t.second > best->second) best = &t;  // the first of equally frequent ones stays
  return best->first;
}

std::string cropdetect_filter(const ProbeResult& p) {
  // Black is a mean below 24 of 255; for deeper samples the same part of their range, which
  // cropdetect takes as a fraction below 1.
  const std::string limit = p.deep ? shortest(24.0 / 255.0) : "24";
  return "cropdetect=" + limit + ":2:0:enable=eq(w\\," + std::to_string(p.w) + ")*eq(h\\," +
         std::to_string(p.h) + ")";
}

std::string filter_option_text(std::string_view s) {
  // Both levels read a backslash as "take the next character as it is".
  auto escaped = [](std::string_view t) {
    std::string r;
    for (char c : t) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '-';
      if (!plain) r += '\\';
      r += c;
    }
    return r;
  };
  return escaped(escaped(s));
}

std::string crop_detection_filters(const ProbeResult& p, const std::string& report_file) {
  // The frames reach cropdetect without any metadata of their own, so the report holds only
  // what cropdetect set.
  return "metadata=mode=delete," + cropdetect_filter(p) +
         ",metadata=mode=print:file=" + filter_option_text("file:" + report_file);
}

std::optional<CropRect> detect_crop(const std::string& path, const ProbeResult& p,
                                    std::optional<double> ss, std::optional<double> t,
                                    const std::vector<std::string>& pick) {
  // The filter writes what it found into a file of ours: ffmpeg's own text shows the source's
  // tags and its file name, and is not read.
  std::string report = paths::join(temp_folder(), "qxmconv-crop-XXXXXX");
  const int fd = ::mkstemp(report.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const int slot = hold_partial(report);  // a stop meanwhile takes it away
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-ss",
                                  fixed(crop_window_start(p.dur, ss, t), 2), "-i",
                                  child_path(path), "-t", "20"};
  cmd.insert(cmd.end(), pick.begin(), pick.end());
  for (const std::string& s : {std::string("-vf"), crop_detection_filters(p, report),
                               std::string("-an"), std::string("-f"), std::string("null"),
                               std::string("-")})
    cmd.push_back(s);
  const Captured c = capture(cmd);
  if (!c.started) cannot_start(cmd.at(0), c.error);  // the report file goes with the stop
  std::string text;
  if (!paths::read_file(report, &text)) text.clear();
  ::unlink(report.c_str());
  release_partial(slot);
  return most_frequent_crop(text);
}

}  // namespace convlib
