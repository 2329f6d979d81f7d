#include "common/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/extract_plan.h"
#include "common/fatal.h"
#include "common/filterlog.h"
#include "common/frames_mark.h"
#include "common/numtext.h"
#include "common/outfile.h"
#include "common/paths.h"
#include "common/probe.h"
#include "common/riffwav.h"
#include "common/runner.h"
#include "common/stop.h"
#include "common/workdir.h"
#include "common/writefail.h"

namespace convlib {

void check_output_name(const Args& a, const std::string& out) {
  const std::string o = a.str("out");
  if (!o.empty() && (o.back() == '/' || paths::is_dir(o)))
    fatal("出力名 " + o + " はフォルダです。-o にはファイルの名前を指定してください (拡張子は自動で付きます)");
  if (paths::is_dir(out)) fatal("出力ファイル " + out + " と同じ名前のフォルダがあります");
}

void check_not_output(const Args& a, const std::string& out) {
  struct stat o;
  const bool have_out = ::stat(out.c_str(), &o) == 0;
  const auto same = [&](const std::string& p) {
    if (paths::normalize(p) == paths::normalize(out)) return true;
    struct stat st;
    return have_out && ::stat(p.c_str(), &st) == 0 && st.st_dev == o.st_dev && st.st_ino == o.st_ino;
  };
  const std::string input = a.str("input");
  if (same(input))
    fatal("入力ファイル " + input + " は出力ファイル " + out +
          " と同じです。変換で上書きされるので、-o で別の名前を指定してください");
  if (const std::optional<std::string> layout = a.text("layout"); layout && !layout->empty() && same(*layout))
    fatal("--layout のファイル " + *layout + " は出力ファイル " + out +
          " と同じです。変換で上書きされるので、-o で別の名前を指定してください");
}

namespace {

// Every pass reads the input from its start (the measurement, the borders, the frames, the
// sound): a pipe or a device gives its bytes only once, and the second pass would wait for ever
// or read nothing. A name that is not on disk (a URL, "file:...") is ffmpeg's to open.
void check_input_file(const std::string& input) {
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) return;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))
    fatal(input + ": パイプや装置からは変換できません。何度か読み直すのでファイルが必要です "
                  "(いったんファイルに保存して指定してください)");
}

// The frame pass ended with an error: a folder that no longer takes files (a full disk) is
// named as the cause, anything else is ffmpeg's own to tell.
[[noreturn]] void frame_pass_failed(const std::string& img) {
  if (const int err = cannot_write_in(img)) fatal(write_failure("映像のフレーム " + img, err));
  fatal("失敗: ffmpeg");
}

// Length of the selection in seconds as far as it is known: the frames written, the -t value
// and what the source holds after --ss.
double selection_seconds(const Args& a, double source_dur, size_t frames, double fps) {
  double s = static_cast<double>(frames) / fps;
  if (auto t = a.number("duration")) s = std::min(s, *t);
  if (source_dur > 0) s = std::min(s, source_dur - a.number("ss").value_or(0.0));
  return s;
}

// A job beside the passes of the extraction has failed: the run ends with its step line, then
// its echo, output and message as in its own step.
[[noreturn]] void end_with_failed(Job& job, const std::string& line) {
  std::cout << line << '\n';
  run_held(job);
  fatal("失敗: " + job.cmd().at(0));
}

// Why the frame pass gave no frame, when the options can tell: a selection was given.
std::string no_frames_reason(const Args& a) {
  if (!a.number("ss") && !a.number("duration")) return "";
  return " (--ss や --duration の範囲に映像がありません)";
}

}  // namespace

void check_wav(const std::string& path, double seconds, int fs,
               const std::function<std::optional<double>()>& source_seconds) {
  const std::string advice = "。ディスクの空きを確かめてください";
  riffwav::DataChunk d;
  switch (riffwav::find_data(path, &d)) {
    case riffwav::Found::NotWave: fatal("音声 " + path + " が WAV ファイルになっていません" + advice);
    case riffwav::Found::NoData: fatal("音声 " + path + " に音のデータがありません" + advice);
    case riffwav::Found::Data: break;
  }
  // The data's size as declared against what the file holds after it.
  const uint64_t have = d.file_size > d.at ? d.file_size - d.at : 0;
  if (have < d.declared)
    fatal("音声 " + path + " が途中で切れています (ヘッダでは " + std::to_string(d.declared) +
          " バイト、書けたのは " + std::to_string(have) + " バイト)" + advice);
  const uint64_t samples = d.declared / d.block_align;
  double want = seconds * fs;
  if (static_cast<double>(samples) < want / 2 && source_seconds) {
    const std::optional<double> held = source_seconds();
    if (!held) return;
    seconds = std::min(seconds, std::max(*held, 0.0));
    want = seconds * fs;
  }
  if (static_cast<double>(samples) < want / 2)
    fatal("音声 " + path + " が短すぎます (" + std::to_string(samples) + " サンプル、" +
          fixed(seconds, 1) + " 秒なら約 " + std::to_string(static_cast<uint64_t>(want)) +
          " サンプル)" + advice);
}

namespace {

// Ends the run when a pass of the sound failed for a reason of ours: it was ended by a signal
// (status 128 + the signal, or 255, ffmpeg's own status after taking one), or the folder of
// `file`, what the pass writes ("" for none), takes nothing more (no space, read-only, an I/O
// error), found by writing into it. The folder is tried after every pass that writes, whatever
// its status: ffmpeg ends with 0 when it could not finish its file. Neither reads ffmpeg's
// text, which carries what the source brings.
void end_if_ours(int status, const std::string& what, const std::string& file) {
  if (status > 128) {
    const char* name = status < 255 ? sigabbrev_np(status - 128) : nullptr;
    fatal("失敗: ffmpeg (" + what + "がシグナル" + (name ? std::string(" SIG") + name + " " : "") +
          "で止まりました)");
  }
  if (file.empty()) return;
  if (const int err = cannot_write_in(paths::dirname(file)))
    fatal(write_failure("音声 " + file, err));
}

}  // namespace

std::string ffmpeg_reason(const Captured& c) {
  if (!c.started) return "ffmpeg を起動できません";
  std::string_view line;
  each_line(c.err, [&](std::string_view l) {
    if (line.empty() && l.find_first_not_of(" \t") != std::string_view::npos) line = l;
  });
  if (line.empty()) return "終了コード " + std::to_string(c.status);
  const size_t context_end = line.find("] ");
  if (line[0] == '[' && context_end != std::string_view::npos &&
      line.substr(0, context_end).find(" @ 0x") != std::string_view::npos)
    line.remove_prefix(context_end + 2);
  std::string r;
  for (size_t k = 0; k < line.size(); ++k) {
    const unsigned char ch = static_cast<unsigned char>(line[k]);
    if (ch < 0x20 || ch == 0x7f) {
      r += '?';
    } else if (ch == 0xc2 && k + 1 < line.size() &&
               static_cast<unsigned char>(line[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[k + 1]) <= 0x9f) {
      r += '?';  // a C1 control character (U+0080 to U+009F)
      ++k;
    } else {
      r += static_cast<char>(ch);
    }
  }
  return r;
}

// The sound side of an extraction, on a thread of its own beside the frames. Once the work folder
// is ready: the mix pass brings the chosen audio stream to one format (img/mix.nut), the loudness
// is measured on that mix (unless --no-normalize), and the sound pass makes the WAV of it; the
// mix goes once the WAV is there. What it would print is kept for step 2. Only a source without
// sound, or one whose sound ffmpeg cannot decode, gives silence; a pass that fails for a reason
// of ours ends the run.
struct Extraction::Sound {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool work_ready = false;  // img/ is fresh: the sound passes may write into it
  bool done = false;        // everything is there for step 2
  std::string wav, mix;
  long stream = -1;                // the audio stream that the mix pass decodes
  std::vector<std::string> af;     // "-af" and the normalising filter, or empty
  std::vector<std::string> lines;  // the measurement's line or its notice
  Captured pass;                   // what the sound pass did (nothing when no WAV is made)

  // `src`: the source selection (start, input, length); `mix_args`: the mix pass's arguments,
  // empty when the source has no sound; `length`: "-t" and the length, or empty.
  void make(const std::vector<std::string>& src, const std::vector<std::string>& mix_args,
            const std::vector<std::string>& length, std::optional<double> loudness, int fs) {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [this] { return work_ready; });
    }
    const char* unmeasured = "  (音量を測定できません: 正規化なしで続けます)";
    if (mix_args.empty()) {  // no sound to measure or to make
      if (loudness) lines.push_back(unmeasured);
      return;
    }
    // Only errors in its text: the reason shown when the source's sound cannot be decoded.
    std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error",
                                    "-nostats", "-y"};
    cmd.insert(cmd.end(), src.begin(), src.end());
    cmd.insert(cmd.end(), mix_args.begin(), mix_args.end());
    cmd.push_back(child_path(mix));
    const int mix_held = hold_partial(mix);  // removed by a signal, and at the end in any case
    const Captured mixed = capture(cmd);
    if (!mixed.started) cannot_start(cmd.at(0), mixed.error);  // ours, not the source's
    end_if_ours(mixed.status, "音声の読み込み", mix);
    if (mixed.status == 0 && paths::is_file(mix)) {
      // The mix holds its source times: -copyts keeps them, so that the alignment pads in front
      // of a late start as it would on the source itself. The passes on it run in its folder and
      // name their files only: the work folder's name, made from the source's, never shows in
      // the text that they are read by.
      const std::string dir = paths::dirname(mix);
      const std::vector<std::string> from_mix = {"-copyts", "-i", paths::basename(mix)};
      if (loudness) {
        std::string line;
        int status = 0;
        if (auto f = loudnorm_filter(from_mix, *loudness, &line, dir, &status)) {
          af = {"-af", *f + ":print_format=json"};
          lines.push_back(line);
        } else {
          end_if_ours(status, "音量の測定", "");
          lines.push_back(unmeasured);
        }
      }
      cmd = {"ffmpeg", "-hide_banner", "-nostats", "-y"};
      cmd.insert(cmd.end(), from_mix.begin(), from_mix.end());
      cmd.insert(cmd.end(), length.begin(), length.end());
      for (const std::string& s : plan_sound_filter(af)) cmd.push_back(s);
      for (const std::string& s : {std::string("-ac"), std::string("1"), std::string("-ar"),
                                   std::to_string(fs), std::string("-acodec"),
                                   std::string("pcm_u8"), paths::basename(wav)})
        cmd.push_back(s);
      const int partial = hold_partial(wav);  // a signal now removes the half-written sound
      pass = capture(cmd, dir);
      if (!pass.started) cannot_start(cmd.at(0), pass.error);
      end_if_ours(pass.status, "音声の書き出し", wav);
      if (pass.status != 0 || !paths::is_file(wav)) {
        // The source's sound was decoded into the mix: whatever stops the WAV is no silence.
        fatal("失敗: ffmpeg (音声の書き出し: " + ffmpeg_reason(pass) + ")");
      }
      release_partial(partial);
    } else {
      // ffmpeg cannot decode the source's sound: the movie is made silent, and says why.
      if (loudness) lines.push_back(unmeasured);
      lines.push_back("  音声 (ストリーム #0:" + std::to_string(stream) + ") を ffmpeg で読めません: " +
                      ffmpeg_reason(mixed));
    }
    ::unlink(mix.c_str());
    release_partial(mix_held);
  }
};

Extraction::Extraction(const Args& a, const std::string& ext, int steps,
                       std::optional<double> fps, int fs, bool msx_name, ShapeCheck check_shape,
                       FramesBeside beside_frames)
    : a_(a), steps_(steps), fs_(fs), rate_(fps ? *fps : PCM_HZ / BLOCK_SAMPLES),
      check_shape_(std::move(check_shape)), beside_frames_(std::move(beside_frames)),
      sound_(std::make_unique<Sound>()) {
  // Once the sound thread runs, nothing may unwind past it (a thread object destroyed while it
  // runs aborts the program): an exception ends the run here, with a message, its children
  // stopped.
  guarded(a.str("input"), [&] { start(ext, steps, fs, msx_name); });
}

void Extraction::start(const std::string& ext, int steps, int fs, bool msx_name) {
  const Args& a = a_;
  const std::string input = a.str("input");
  check_common_args(a);
  const OutputPaths op = plan_paths(a, ext);
  check_output_name(a, op.out);
  check_not_output(a, op.out);
  check_out(op.out);  // the movie can be made there, under the names it will pass through
  watch_movie(op.out);
  check_input_file(input);
  const ProbeResult p = probe(input);
  dur_ = p.dur;
  if (const auto ss = a.number("ss"); ss && p.dur > 0 && *ss >= p.dur)
    fatal(input + ": --ss " + shortest(*ss) + " 秒は映像の終わり (長さ " + shortest(p.dur) +
          " 秒) を過ぎています。" + shortest(p.dur) + " 秒より前を指定してください");
  // A source too small or too thin for any picture is refused before its work folder is made
  // (a crop found later by --autocrop is checked again below).
  const PicturePlan whole = plan_picture(a, p, std::nullopt, rate_);
  if (!whole.problem.empty()) fatal(input + ": " + whole.problem);
  // The shape is known now unless a crop found by --autocrop may still change it.
  const bool shape_known = !a.flag("autocrop");
  if (check_shape_ && shape_known) check_shape_(whole.asp, whole.W, whole.H);
  // The border detection only reads the source (its report goes to a file of ours elsewhere):
  // what it decides is checked before the work folder is claimed, so that a refusal leaves
  // nothing behind.
  const std::optional<CropRect> c =
      detect_crop(input, p, a.number("ss"), a.number("duration"), plan_pick(p));
  const PicturePlan pic = plan_picture(a, p, c, rate_);
  if (!pic.problem.empty()) fatal(input + ": " + pic.problem);
  for (const auto& line : pic.lines) std::cout << line << '\n';
  if (check_shape_ && !shape_known) {
    std::cout.flush();
    check_shape_(pic.asp, pic.W, pic.H);
  }
  // Refuse a folder of the user's, or one in use, before any ffmpeg writes.
  WorkFolder wf = claim_work(op.work, {input, a.text("layout"), op.out});

  std::vector<std::string> src = plan_tsel(a);
  const std::vector<std::string> tsel_in = plan_tsel_in(a);
  std::vector<std::string> sound_src = src;
  sound_src.insert(sound_src.end(), tsel_in.begin(), tsel_in.end());
  std::vector<std::string> length;
  if (auto t = a.number("duration")) length = {"-t", time_text(*t)};
  // The sound needs nothing of the pictures: it is made beside the frame pass.
  sound_->wav = paths::join(op.img, "img.wav");
  sound_->mix = paths::join(op.img, "mix.nut");
  sound_->stream = p.sound;
  sound_end_ = p.sound_end;
  std::optional<double> loudness;
  if (!a.flag("no_normalize")) loudness = *a.number("loudness");
  sound_->thread = std::thread([this, sound_src, mix = plan_sound_mix(p), length, loudness, fs] {
    guarded("音声", [&] { sound_->make(sound_src, mix, length, loudness, fs); });
    {
      std::lock_guard<std::mutex> lock(sound_->m);
      sound_->done = true;
    }
    notify_waiters();
  });

  if (msx_name && !fits_8_3(op.name)) std::cout << name_warning(op.name, ext) << '\n';
  prepare_work(wf, op.img);
  {
    std::lock_guard<std::mutex> lock(sound_->m);
    sound_->work_ready = true;
  }
  sound_->cv.notify_one();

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
  x_.asp = pic.asp;
  x_.W = pic.W;
  x_.H = pic.H;
  x_.out = op.out;
  x_.work = op.work;
  x_.img = op.img;
  x_.claim = wf;
  run_frame_pass(cmd);
  // Nothing to convert: the run ends here, the sound pass beside it stopped with it.
  nframes_ = paths::numbered_names(op.img, "img_", ".bmp").size();
  if (nframes_ == 0)
    fatal(input + (p.still ? ": 静止画は動画ではありません (フレームが 1 枚も得られません)。"
                             "動画ファイルを指定してください"
                           : ": 映像のフレームが 1 枚も得られませんでした" + no_frames_reason(a)));
}

void Extraction::run_frame_pass(const std::vector<std::string>& cmd) {
  // The work beside the frames starts with them; the mark tells it that more are coming.
  const int coming = beside_frames_.start ? begin_frames_coming(x_.img) : -1;
  Job* beside = beside_frames_.start ? beside_frames_.start(x_) : nullptr;
  // It yields to the sound's passes (the longer chain of a qxm run); a job beside it that fails
  // meanwhile is heard at once.
  std::function<bool()> beside_failed;
  if (beside) beside_failed = [beside] { return beside->failed(); };
  const int status = run_status_unless(cmd, Priority::Yielding, beside_failed);
  if (status < 0) end_with_failed(*beside, beside_frames_.line);
  if (status != 0) frame_pass_failed(x_.img);
  end_frames_coming(x_.img, coming);
}

Extraction::~Extraction() {
  if (sound_->thread.joinable()) sound_->thread.join();
}

Extracted Extraction::finish(Job* beside, const std::string& beside_line) {
  // Step 2: the sound, normalised in a second pass with the measured values.
  std::cout << "[2/" << steps_ << "] 音声 → WAV (" << fs_ << "Hz 8bit mono)" << std::endl;
  // A pass beside the sound that fails meanwhile ends the run at once, with its output and its
  // message; the sound is not waited for.
  wait_until([&] {
    std::lock_guard<std::mutex> lock(sound_->m);
    return sound_->done || (beside && beside->failed());
  });
  if (beside && beside->failed()) end_with_failed(*beside, beside_line);
  sound_->thread.join();
  for (const auto& line : sound_->lines) std::cout << line << '\n';
  std::optional<std::string> wav = sound_->wav;
  const Captured& snd = sound_->pass;
  if (!snd.started || snd.status != 0 || !paths::is_file(*wav)) {
    // A half-written file must not be taken for the sound.
    if (paths::is_file(*wav)) ::unlink(wav->c_str());
    std::cout << "  (音声なし: 無音で作ります)" << '\n';
    wav.reset();
  } else {
    // The sound that the source's stream holds after --ss, looked at when the WAV looks short.
    const auto source_seconds = [this]() -> std::optional<double> {
      if (!sound_end_) return std::nullopt;
      return *sound_end_ - a_.number("ss").value_or(0.0);
    };
    check_wav(*wav, selection_seconds(a_, dur_, nframes_, rate_), fs_, source_seconds);
  }
  if (wav && !sound_->af.empty()) {
    std::optional<std::string> type = normalization_type(snd.err);
    if (type && *type != "linear")
      std::cout << "  ※ 音量の正規化が「dynamic」方式になりました (全体を同じ倍率で上げるとピークが"
                   "収まらないため、場面ごとに音量を変えています)。\n"
                   "     静かな場面で背景のノイズが持ち上がることがあります。気になる場合は "
                   "--loudness を下げるか --no-normalize を試してください\n";
  }
  std::cout.flush();
  x_.wav = wav;
  return x_;
}

Extracted extract(const Args& a, const std::string& ext, int steps, std::optional<double> fps,
                  int fs, bool msx_name) {
  return Extraction(a, ext, steps, fps, fs, msx_name).finish();
}

void finish_conversion(const Args& a, const Extracted& x) {
  if (a.flag("keep"))
    release_work(x.claim);
  else
    remove_work(x.claim);
  std::cout << "完成: " << x.out << std::endl;
}

}  // namespace convlib
