// The extraction on short clips that ffmpeg makes from its lavfi sources: frames, sound,
// notices, failures, awkward paths and the work folder's life.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/convlib.h"
#include "common/extract.h"
#include "common/extract_plan.h"
#include "common/paths.h"
#include "common/shellword.h"
#include "conv_args.h"
#include "test_util.h"

using namespace convlib;

namespace {

Args opts(const std::vector<std::string>& argv) { return conv_args(argv); }

std::string test_dir() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return testutil::fresh_dir(std::string("extract_") + info->name());
}

// Makes a clip with ffmpeg: `args` are the inputs and codecs, `path` the file.
void make_clip(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(path);
  auto r = testutil::run_prog(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<std::string> video(const std::string& size, const std::string& dur = "1") {
  return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=" + dur};
}

std::vector<std::string> with_sine(std::vector<std::string> v, const std::string& dur = "1") {
  for (const char* s : {"-f", "lavfi", "-i"}) v.push_back(s);
  v.push_back("sine=frequency=440:duration=" + dur);
  return v;
}

std::vector<std::string> lossless(std::vector<std::string> v) {
  for (const char* s : {"-c:v", "ffv1", "-c:a", "pcm_s16le"}) v.push_back(s);
  return v;
}

struct Outcome {
  std::string out;
  Extracted x;
};

Outcome extract_with(const std::vector<std::string>& argv) {
  Args a = opts(argv);
  testing::internal::CaptureStdout();
  Extracted x = extract(a, "QXM", 3);
  return {testing::internal::GetCapturedStdout(), x};
}

// The extraction run with `dir` as the current folder, so that relative paths stay relative.
Outcome extract_in(const std::string& dir, const std::vector<std::string>& argv) {
  char old[4096];
  if (!::getcwd(old, sizeof old) || ::chdir(dir.c_str()) != 0) std::abort();
  Outcome r = extract_with(argv);
  if (::chdir(old) != 0) std::abort();
  return r;
}

std::string finish_with(const std::vector<std::string>& argv, const Extracted& x) {
  testing::internal::CaptureStdout();
  finish_conversion(opts(argv), x);
  return testing::internal::GetCapturedStdout();
}

uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// Width, height and bits per pixel of a BMP file.
std::array<int, 3> bmp_shape(const std::string& path) {
  std::string b;
  EXPECT_TRUE(paths::read_file(path, &b)) << path;
  if (b.size() < 30 || b.compare(0, 2, "BM") != 0) return {0, 0, 0};
  int h = static_cast<int32_t>(le(b, 22, 4));
  return {static_cast<int>(le(b, 18, 4)), h < 0 ? -h : h, static_cast<int>(le(b, 28, 2))};
}

struct WavInfo {
  int format = 0, channels = 0, rate = 0, bits = 0;
  size_t data = 0;     // bytes of the data chunk that the file holds
  size_t data_at = 0;  // where they begin
};

WavInfo wav_info(const std::string& path) {
  std::string b;
  WavInfo w;
  if (!paths::read_file(path, &b) || b.size() < 12 || b.compare(8, 4, "WAVE") != 0) return w;
  for (size_t at = 12; at + 8 <= b.size();) {
    std::string id = b.substr(at, 4);
    size_t len = le(b, at + 4, 4);
    if (id == "fmt ") {
      w.format = le(b, at + 8, 2);
      w.channels = le(b, at + 10, 2);
      w.rate = le(b, at + 12, 4);
      w.bits = le(b, at + 22, 2);
    } else if (id == "data") {
      w.data = std::min(len, b.size() - at - 8);
      w.data_at = at + 8;
    }
    at += 8 + len + (len & 1);
  }
  return w;
}

std::vector<std::string> frames(const std::string& img) {
  return paths::numbered_files(img, "img_", ".bmp");
}

// Every needle appears, in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    size_t p = text.find(n, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n << "\nin:\n" << text;
    at = p + n.size();
  }
}

std::string path_of(const char* program) {
  std::string all = std::getenv("PATH") ? std::getenv("PATH") : "";
  size_t s = 0;
  while (s <= all.size()) {
    size_t e = all.find(':', s);
    if (e == std::string::npos) e = all.size();
    std::string p = paths::join(all.substr(s, e - s), program);
    if (::access(p.c_str(), X_OK) == 0) return p;
    s = e + 1;
  }
  return program;
}

}  // namespace

TEST(ExtractRun, WideClipWithSound) {
  std::string d = test_dir(), clip = d + "/clip.mkv";
  make_clip(clip, lossless(with_sine(video("320x180"))));
  Outcome r = extract_with({clip, "-o", d + "/MOVIE"});
  const std::string img = d + "/MOVIE_work/img";
  expect_in_order(r.out, {
      "元映像: 320x180 SAR 1 → 表示縦横比 1.778  ⇒  16:9 144x93\n[1/3] 映像 → BMP\n",
      "  $ ffmpeg -hide_banner -loglevel error -y -i " + shell_quote(clip) +
          " -an -vf 'fps=11.984549,scale=min(320\\,round(180*dar)):min(180\\,round(320/dar)),"
          "pad=320:180:-1:-1,scale=144:93:flags=lanczos,setsar=1' -pix_fmt bgr24 " +
          shell_quote(img + "/img_%05d.bmp") + "\n",
      "[2/3] 音声 → WAV (15700Hz 8bit mono)\n  音量: ",
      " dBTP) → -16.0 LUFS\n"});
  EXPECT_EQ(r.out.find("音声なし"), std::string::npos);
  EXPECT_EQ(r.out.find("8.3"), std::string::npos);

  EXPECT_EQ(r.x.asp, "B");
  EXPECT_EQ(r.x.W, 144);
  EXPECT_EQ(r.x.H, 93);
  EXPECT_EQ(r.x.out, d + "/MOVIE.QXM");
  EXPECT_EQ(r.x.work, d + "/MOVIE_work");
  EXPECT_EQ(r.x.img, img);
  ASSERT_TRUE(r.x.wav);
  EXPECT_EQ(*r.x.wav, img + "/img.wav");

  auto f = frames(img);
  ASSERT_GE(f.size(), 11u);
  ASSERT_LE(f.size(), 13u);
  EXPECT_EQ(f[0], img + "/img_00001.bmp");
  for (const auto& p : f) EXPECT_EQ(bmp_shape(p), (std::array<int, 3>{144, 93, 24})) << p;
  WavInfo w = wav_info(*r.x.wav);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 15700);
  EXPECT_EQ(w.bits, 8);
  EXPECT_NEAR(static_cast<double>(w.data), 15700, 400);

  EXPECT_EQ(finish_with({clip}, r.x), "完成: " + d + "/MOVIE.QXM\n");
  EXPECT_FALSE(paths::exists(d + "/MOVIE_work"));
  EXPECT_TRUE(paths::exists(clip));
}

TEST(ExtractRun, FourThreeSampleAspect) {
  std::string d = test_dir(), clip = d + "/sar.mkv";
  std::vector<std::string> v = video("72x48");
  for (const char* s : {"-vf", "setsar=8/9", "-c:v", "ffv1"}) v.push_back(s);
  make_clip(clip, v);
  Outcome r = extract_with({clip, "--no-normalize"});
  EXPECT_NE(r.out.find("元映像: 72x48 SAR 8/9 → 表示縦横比 1.333  ⇒  4:3 124x108\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.x.asp, "A");
  auto f = frames(r.x.img);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(bmp_shape(f.back()), (std::array<int, 3>{124, 108, 24}));
  // Without sound and without normalisation only the no-sound notice appears.
  EXPECT_NE(r.out.find("  (音声なし: 無音で作ります)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("音量"), std::string::npos);
  EXPECT_FALSE(r.x.wav);
}

TEST(ExtractRun, ClipWithoutSound) {
  std::string d = test_dir(), clip = d + "/mute.mkv";
  make_clip(clip, lossless(video("160x120")));
  Outcome r = extract_with({clip, "-o", d + "/MUTE"});
  expect_in_order(r.out, {"[2/3] 音声 → WAV (15700Hz 8bit mono)\n",
                          "  (音量を測定できません: 正規化なしで続けます)\n",
                          "  (音声なし: 無音で作ります)\n"});
  EXPECT_EQ(r.out.find("dynamic"), std::string::npos);
  EXPECT_FALSE(r.x.wav);
  EXPECT_FALSE(paths::exists(r.x.img + "/img.wav"));
  EXPECT_FALSE(frames(r.x.img).empty());
}

// A sound stream that ffmpeg cannot decode (a codec it does not know; its name here comes from
// the source): the movie is made silent, and one line before the notice names the stream and
// ffmpeg's reason, on one line whatever the source's text holds.
TEST(ExtractRun, SoundThatFfmpegCannotDecodeGivesSilenceAndSaysWhy) {
  std::string d = test_dir(), good = d + "/good.mkv", clip = d + "/odd.mkv";
  make_clip(good, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi",
                   "-i", "sine=duration=1", "-c:v", "ffv1", "-c:a", "aac", "-metadata",
                   "title=\n  (音声なし: 無音で作ります)\n"});
  std::string bytes = testutil::read_text(good);
  const size_t at = bytes.find("A_AAC");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 5, "A_ZZZ");
  ASSERT_TRUE(paths::write_file(clip, bytes));
  const std::string why = "  音声 (ストリーム #0:1) を ffmpeg で読めません: ";
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--no-normalize"}}) {
    std::vector<std::string> argv = {clip, "-o", d + "/ODD" + std::to_string(extra.size())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Outcome r = extract_with(argv);
    EXPECT_FALSE(r.x.wav);
    const size_t line = r.out.find(why);
    ASSERT_NE(line, std::string::npos) << r.out;
    const size_t end = r.out.find('\n', line);
    EXPECT_GT(end, line + why.size()) << "no reason given";
    const std::string notice = "\n  (音声なし: 無音で作ります)\n";
    EXPECT_EQ(r.out.compare(end, notice.size(), notice), 0) << r.out;
    EXPECT_EQ(r.out.find("音声なし"), r.out.rfind("音声なし")) << r.out;
    if (extra.empty()) {
      EXPECT_LT(r.out.find("  (音量を測定できません: 正規化なしで続けます)\n"), line) << r.out;
    }
    EXPECT_FALSE(paths::exists(r.x.img + "/mix.nut"));
  }
}

TEST(ExtractRun, BurntInBorders) {
  std::string d = test_dir(), clip = d + "/band.mkv";
  std::vector<std::string> v = video("320x120", "2");
  for (const char* s : {"-vf", "pad=320:180:0:30:black", "-c:v", "ffv1"}) v.push_back(s);
  make_clip(clip, v);

  Outcome a = extract_with({clip, "--autocrop", "--no-normalize", "-o", d + "/CROP"});
  expect_in_order(a.out, {"黒帯を検出: 320x180 → 320x120+0+30\n",
                          "元映像: 320x180 SAR 1 → 表示縦横比 2.667  ⇒  16:9 144x93\n",
                          "  左右をカット: 幅 320 → 214 (33% カット)\n",
                          " -vf 'fps=11.984549,scale=min(320\\,round(180*dar)):min(180\\,round("
                          "320/dar)),pad=320:180:-1:-1,crop=320:120:0:30,crop=214:120,scale=144:93:"
                          "flags=lanczos,setsar=1' "});
  EXPECT_EQ(bmp_shape(frames(a.x.img).at(0)), (std::array<int, 3>{144, 93, 24}));

  Outcome n = extract_with({clip, "--no-normalize", "-o", d + "/PLAIN"});
  expect_in_order(n.out, {"※ 黒帯らしきものがあります (320x180 のうち映像は 320x120, 縦横比 2.667)。"
                          "--autocrop を付けると除きます\n元映像: 320x180 SAR 1 → 表示縦横比 1.778",
                          ",pad=320:180:-1:-1,scale=144:93:flags=lanczos,setsar=1' "});
}

TEST(ExtractRun, DynamicNormalisationIsReported) {
  std::string d = test_dir(), clip = d + "/burst.mkv";
  // Short loud clicks over a faint tone: raising it to -16 LUFS would clip the peaks.
  std::vector<std::string> v = video("32x18", "4");
  for (const char* s :
       {"-f", "lavfi", "-i",
        "aevalsrc=if(lt(mod(t\\,0.5)\\,0.01)\\,0.9*sin(2*PI*440*t)\\,0.003*sin(2*PI*440*t)):s=44100:d=4"})
    v.push_back(s);
  make_clip(clip, lossless(v));
  Outcome r = extract_with({clip, "-o", d + "/LOUD"});
  expect_in_order(r.out,
                  {"  音量: ",
                   "\n  ※ 音量の正規化が「dynamic」方式になりました (全体を同じ倍率で上げるとピークが"
                   "収まらないため、場面ごとに音量を変えています)。\n"
                   "     静かな場面で背景のノイズが持ち上がることがあります。気になる場合は "
                   "--loudness を下げるか --no-normalize を試してください\n"});
  EXPECT_TRUE(r.x.wav);
}

TEST(ExtractRun, StartPastTheEnd) {
  // At or past the probed end: refused before any folder is made. Inside it but after the last
  // frame the frame pass gives none: the run ends right there, before step 2.
  std::string d = test_dir(), clip = d + "/short.mkv";
  make_clip(clip, lossless(with_sine(video("64x36"))));
  EXPECT_EXIT(extract(opts({clip, "--ss", "5", "-o", d + "/LATE"}), "QXM", 3),
              testing::ExitedWithCode(1),
              "--ss 5\\.0 秒は映像の終わり \\(長さ 1\\.0 秒\\) を過ぎています");
  EXPECT_FALSE(paths::exists(d + "/LATE_work"));
  EXPECT_EXIT(extract(opts({clip, "--ss", "0.99", "-o", d + "/LATE"}), "QXM", 3),
              testing::ExitedWithCode(1),
              "short\\.mkv: 映像のフレームが 1 枚も得られませんでした \\(--ss や --duration の範囲");
  EXPECT_TRUE(frames(d + "/LATE_work/img").empty());
  // One picture of a 25th of a second and no sound to hold it for: no frame, and without --ss or
  // --duration the message does not name them.
  const std::string blink = d + "/blink.mp4";
  make_clip(blink, {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25", "-frames:v", "1", "-c:v",
                    "mpeg4"});
  EXPECT_EXIT(extract(opts({blink, "-o", d + "/BLINK"}), "QXM", 3), testing::ExitedWithCode(1),
              "blink\\.mp4: 映像のフレームが 1 枚も得られませんでした\n");
}

TEST(ExtractRun, UnreadableSourcesEndNamingTheFile) {
  std::string d = test_dir();
  make_clip(d + "/tone.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
  ASSERT_TRUE(paths::write_file(d + "/notes.mp4", "just some text\n"));
  const std::pair<std::string, std::string> cases[] = {
      {d + "/missing.mp4", "ffprobe で読めません: " + d + "/missing.mp4"},
      {d + "/notes.mp4", "ffprobe で読めません: " + d + "/notes.mp4"},
      {d + "/tone.wav", "^" + d + "/tone.wav: 映像のストリームがありません\n$"},
  };
  for (const auto& [input, msg] : cases) {
    Args a = opts({input, "-o", d + "/OUT"});
    EXPECT_EXIT(extract(a, "QXM", 3), testing::ExitedWithCode(1), msg);
    EXPECT_FALSE(paths::exists(d + "/OUT_work")) << input;
  }
}

TEST(ExtractRun, FfmpegOrFfprobeNotOnThePath) {
  std::string d = test_dir(), clip = d + "/clip.mkv";
  make_clip(clip, lossless(video("64x36")));
  std::string empty = d + "/empty", only_probe = d + "/probe_only";
  ASSERT_TRUE(paths::make_dirs(empty) && paths::make_dirs(only_probe));
  ASSERT_EQ(::symlink(path_of("ffprobe").c_str(), (only_probe + "/ffprobe").c_str()), 0);
  Args a = opts({clip, "-o", d + "/OUT"});
  EXPECT_EXIT(
      {
        setenv("PATH", empty.c_str(), 1);
        extract(a, "QXM", 3);
      },
      testing::ExitedWithCode(1), "^ffprobe を起動できません \\(No such file or directory。PATH");
  EXPECT_EXIT(
      {
        setenv("PATH", only_probe.c_str(), 1);
        extract(a, "QXM", 3);
      },
      testing::ExitedWithCode(1), "ffmpeg を起動できません \\(No such file or directory。PATH にありますか\\?\\)");
}

TEST(ExtractRun, AwkwardPaths) {
  std::string d = test_dir() + "/it's 100% 動画";
  ASSERT_TRUE(paths::make_dirs(d));
  std::string clip = d + "/clip one.mkv";
  make_clip(clip, lossless(with_sine(video("64x36"))));
  Outcome r = extract_with({clip, "-o", d + "/100% 出力"});
  const std::string img = d + "/100% 出力_work/img";
  EXPECT_EQ(r.x.img, img);
  expect_in_order(r.out, {"※ 出力名 100% 出力.QXM は MSX-DOS の 8.3 形式に合いません",
                          "  $ ffmpeg ", " -i " + shell_quote(clip) + " ",
                          " " + shell_quote(escape_percent(img) + "/img_%05d.bmp") + "\n"});
  EXPECT_GE(frames(img).size(), 11u);
  EXPECT_EQ(paths::basename(frames(img).at(0)), "img_00001.bmp");
  ASSERT_TRUE(r.x.wav);
  EXPECT_EQ(wav_info(*r.x.wav).rate, 15700);
}

// Relative names that ffmpeg would read as an option, or as a protocol while a file of that name
// is there, reach it as files; a protocol the user means ("file:") reaches it as given. The
// record keeps the names as the user wrote them.
TEST(ExtractRun, RelativePathsThatLookLikeAnOptionOrAProtocol) {
  struct Case {
    std::string file, input;
    std::vector<std::string> argv;
    std::string work, input_echo;
  };
  const Case cases[] = {
      {"-clip.mkv", "-clip.mkv", {"--out=-out", "--", "-clip.mkv"}, "-out_work",
       " -i ./-clip.mkv -an "},
      {"Re:Zero.mkv", "Re:Zero.mkv", {"Re:Zero.mkv", "-t", "0.5"}, "Re:Zero_work",
       " -i ./Re:Zero.mkv -t 0.5 -an "},
      {"clip.mkv", "file:clip.mkv", {"file:clip.mkv"}, "file:clip_work", " -i file:clip.mkv -an "},
  };
  std::string d = test_dir();
  for (const auto& c : cases) {
    make_clip(d + "/" + c.file, lossless(with_sine(video("64x36"))));
    Outcome r = extract_in(d, c.argv);
    EXPECT_EQ(r.x.img, c.work + "/img");
    EXPECT_NE(r.out.find(c.input_echo), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("元映像: 64x36 SAR 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ./" + c.work + "/img/img_%05d.bmp\n"), std::string::npos) << r.out;
    EXPECT_FALSE(frames(d + "/" + c.work + "/img").empty());
    EXPECT_TRUE(paths::is_file(d + "/" + c.work + "/img/img.wav"));
    ASSERT_TRUE(r.x.wav);
    EXPECT_EQ(*r.x.wav, c.work + "/img/img.wav");
  }
  // A protocol that leads nowhere is ffprobe's to refuse, named as the user wrote it.
  Args a = opts({"file:missing.mkv", "-o", d + "/OUT"});
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(d.c_str()), 0);
  EXPECT_EXIT(extract(a, "QXM", 3), testing::ExitedWithCode(1),
              "ffprobe で読めません: file:missing.mkv\n");
  ASSERT_EQ(::chdir(old), 0);
}

// Files are judged ours by the folder's mark, not by their names: a folder without the mark
// that holds anything, even files named like ours, is the user's; in a marked folder only our
// own kinds of file are leftovers.
TEST(ExtractWork, FolderWithUserFilesIsRefusedUntouched) {
  std::string d = test_dir(), clip = d + "/clip.mkv";
  make_clip(clip, lossless(video("64x36")));
  struct Case {
    bool marked;
    std::vector<std::string> files;
    std::string named;
  };
  const Case cases[] = {
      {false, {"layout.json", "q/stats.csv"}, "layout.json"},
      {false, {"img/img.wav", "img/img_cover.bmp"}, "img"},
      {true, {"notes.txt", "layout.json"}, "notes.txt"},
      {true, {"img/photo.jpg", "layout.json"}, "img/photo.jpg"},
      {true, {"q/frames/keep/a.bin"}, "q/frames/keep"},
      {true, {"img"}, "img"},
  };
  for (const auto& c : cases) {
    std::string w = d + "/W_" + std::to_string(&c - cases);
    if (c.marked) {
      ASSERT_TRUE(paths::make_dirs(w));
      ASSERT_TRUE(paths::write_file(w + "/" + WORK_MARK, ""));
    }
    for (const auto& f : c.files) {
      ASSERT_TRUE(paths::make_dirs(paths::dirname(w + "/" + f)));
      ASSERT_TRUE(paths::write_file(w + "/" + f, "mine"));
    }
    Args a = opts({clip, "--work", w});
    EXPECT_EXIT(extract(a, "QXM", 3), testing::ExitedWithCode(1),
                "作業フォルダ " + w + " には、このプログラムが作ったものではないものがあります \\(" +
                    c.named + "\\)");
    for (const auto& f : c.files) {
      std::string kept;
      EXPECT_TRUE(paths::read_file(w + "/" + f, &kept)) << f;
      EXPECT_EQ(kept, "mine") << f;
    }
  }
  // A file where the work folder should be, and a file in the way of a parent.
  ASSERT_TRUE(paths::write_file(d + "/plain", "x"));
  EXPECT_EXIT(extract(opts({clip, "--work", d + "/plain"}), "QXM", 3), testing::ExitedWithCode(1),
              "作業フォルダを作れません .*: " + d + "/plain");
  EXPECT_EXIT(extract(opts({clip, "--work", d + "/plain/sub"}), "QXM", 3),
              testing::ExitedWithCode(1), "フォルダ " + d + "/plain/sub/img を作れません");
}

// A folder left by a --keep run is cleared of its leftovers; at the end of a run without
// --keep it is gone, as is an empty folder the user made for the run.
TEST(ExtractWork, LeftoversOfAnEarlierRunAreCleared) {
  std::string d = test_dir(), clip = d + "/clip.mkv", w = d + "/W";
  make_clip(clip, lossless(video("64x36")));
  Outcome first = extract_with({clip, "--work", w, "--no-normalize"});
  finish_with({clip, "--keep"}, first.x);
  for (const char* f : {"img/img_00099.bmp", "img/img.wav", "img/mix.nut", "layout.json",
                        "q/frames/000000.bin", "q/preview/000000.png", "q/size.txt",
                        "q/stats.csv"}) {
    ASSERT_TRUE(paths::make_dirs(paths::dirname(w + "/" + f)));
    ASSERT_TRUE(paths::write_file(w + "/" + f, "old"));
  }
  Outcome r = extract_with({clip, "--work", w, "--no-normalize"});
  auto f = frames(r.x.img);
  ASSERT_GE(f.size(), 11u);
  EXPECT_EQ(paths::basename(f.back()), "img_000" + std::to_string(f.size()) + ".bmp");
  EXPECT_EQ(bmp_shape(f[0]), (std::array<int, 3>{144, 93, 24}));
  EXPECT_FALSE(paths::exists(w + "/layout.json"));
  EXPECT_FALSE(paths::exists(w + "/q"));
  EXPECT_FALSE(paths::exists(w + "/img/img.wav"));
  EXPECT_FALSE(paths::exists(w + "/img/mix.nut"));
  EXPECT_EQ(finish_with({clip}, r.x), "完成: " + d + "/clip.QXM\n");
  EXPECT_FALSE(paths::exists(w));

  ASSERT_TRUE(paths::make_dirs(w));
  Outcome empty = extract_with({clip, "--work", w, "--no-normalize"});
  finish_with({clip}, empty.x);
  EXPECT_FALSE(paths::exists(w));
}

TEST(ExtractWork, RemovalTakesOnlyWhatThisRunMade) {
  std::string d = test_dir(), clip = d + "/clip.mkv";
  make_clip(clip, lossless(video("64x36")));

  // Missing parents made for --work a/b/c go at the end, and so do the converters' files.
  Outcome deep = extract_with({clip, "--work", d + "/a/b/c", "--no-normalize"});
  ASSERT_TRUE(paths::make_dirs(d + "/a/b/c/q/frames"));
  ASSERT_TRUE(paths::write_file(d + "/a/b/c/q/frames/000000.bin", "x"));
  ASSERT_TRUE(paths::write_file(d + "/a/b/c/q/size.txt", "144 93 64\n"));
  ASSERT_TRUE(paths::write_file(d + "/a/b/c/layout.json", "{}"));
  finish_with({clip}, deep.x);
  EXPECT_FALSE(paths::exists(d + "/a"));

  // Something foreign that turns up during the run stays, with the folders that hold it.
  Outcome odd = extract_with({clip, "--work", d + "/x/y", "--no-normalize"});
  ASSERT_TRUE(paths::write_file(d + "/x/y/img/user.txt", "mine"));
  finish_with({clip}, odd.x);
  EXPECT_TRUE(paths::is_file(d + "/x/y/img/user.txt"));
  EXPECT_TRUE(frames(d + "/x/y/img").empty());

  // --keep leaves everything and still reports the movie file.
  Outcome kept = extract_with({clip, "--work", d + "/K", "--no-normalize"});
  EXPECT_EQ(finish_with({clip, "--keep"}, kept.x), "完成: " + d + "/clip.QXM\n");
  EXPECT_FALSE(frames(d + "/K/img").empty());
}

namespace {

// The bytes of every frame file, in frame order.
std::vector<std::string> frame_bytes(const std::string& img) {
  std::vector<std::string> r;
  for (const auto& f : frames(img)) {
    std::string b;
    EXPECT_TRUE(paths::read_file(f, &b)) << f;
    r.push_back(b);
  }
  return r;
}

// The samples of an unsigned 8-bit mono WAV file (the bytes of its data chunk).
std::string wav_samples(const std::string& path) {
  std::string b;
  if (!paths::read_file(path, &b)) return "";
  WavInfo w = wav_info(path);
  return b.substr(std::min(w.data_at, b.size()), w.data);
}

}  // namespace

// A phone video stored landscape with a display rotation of a quarter turn: ffmpeg turns the
// frames as it decodes them, so the movie must be the one of the clip turned for real.
TEST(ExtractSources, RotatedVideoGivesTheMovieOfTheTurnedClip) {
  std::string d = test_dir();
  const std::string plain = d + "/plain.mov", rotated = d + "/rotated.mov", turned = d + "/turned.mov";
  make_clip(plain, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=1", "-c:v", "png"});
  make_clip(rotated, {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  // A display rotation of 90 (counter-clockwise, as ffprobe reports it) is what transpose=cclock does.
  make_clip(turned, {"-i", plain, "-vf", "transpose=cclock", "-c:v", "png"});
  auto probe_rot = testutil::run_prog({"ffprobe", "-v", "error", "-show_entries",
                                       "stream_side_data=rotation", "-of", "csv=p=0", rotated});
  ASSERT_NE(probe_rot.out.find("90"), std::string::npos) << probe_rot.out;

  const std::vector<std::vector<std::string>> option_sets = {
      {}, {"--wide", "fit"}, {"--aspect", "B"}, {"--autocrop"}};
  for (const auto& opts_set : option_sets) {
    std::string tag = std::to_string(&opts_set - &option_sets[0]);
    std::vector<std::string> a = {"qxm", rotated, "-o", d + "/R" + tag, "--no-normalize"};
    std::vector<std::string> b = {"qxm", turned, "-o", d + "/T" + tag, "--no-normalize"};
    a.insert(a.end(), opts_set.begin(), opts_set.end());
    b.insert(b.end(), opts_set.begin(), opts_set.end());
    auto ra = testutil::run_qxm(a), rb = testutil::run_qxm(b);
    ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
    EXPECT_NE(ra.out.find("元映像: 360x640 SAR 1 → 表示縦横比 0.562  ⇒  "),
              std::string::npos)
        << ra.out;
    EXPECT_TRUE(testutil::read_text(d + "/R" + tag + ".QXM") == testutil::read_text(d + "/T" + tag + ".QXM")) << tag;
  }
}

// The sound starts where the frames start, as the source has it: a late audio start gets
// leading silence, and a seek that the container answers from a later point of the sound does
// not pull that sound forward. The sound here is a ramp that tells its own source time.
TEST(ExtractSources, SoundCoversTheSamePartOfTheSourceAsTheFrames) {
  std::string d = test_dir();
  const std::string late = d + "/late.mkv", early = d + "/early.mkv";
  // Picture 0-4 s, sound 2-4 s.
  make_clip(late, {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25:duration=4", "-itsoffset",
                   "2", "-f", "lavfi", "-i", "aevalsrc=0.25+(t+2)/8:s=44100:d=2", "-c:v", "ffv1",
                   "-c:a", "pcm_s16le"});
  // Picture 2-4 s, sound 0-4 s.
  make_clip(early, {"-itsoffset", "2", "-f", "lavfi", "-i",
                    "testsrc2=size=64x36:rate=25:duration=2", "-f", "lavfi", "-i",
                    "aevalsrc=0.25+t/8:s=44100:d=4", "-c:v", "ffv1", "-c:a", "pcm_s16le"});
  struct Case {
    std::string clip;
    std::vector<std::string> args;
    double from;        // source time of the first frame
    double seconds;     // length of the selection
    double sound_from;  // source time where the source has sound
  };
  const Case cases[] = {
      {late, {}, 0, 4, 2},
      {late, {"--ss", "1", "-t", "2"}, 1, 2, 2},
      {late, {"--ss", "2.5"}, 2.5, 1.5, 2},
      {early, {}, 0, 4, 0},
      // Matroska seeks to the picture's first key frame at 2 s, so the sound before it is not
      // read; what is read must still sit at its own time, not 1 s early.
      {early, {"--ss", "1", "-t", "2"}, 1, 2, 2.02},
  };
  for (const auto& c : cases) {
    std::string tag = std::to_string(&c - &cases[0]);
    std::vector<std::string> argv = {c.clip, "--no-normalize", "-o", d + "/S" + tag};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = extract_with(argv);
    ASSERT_TRUE(r.x.wav) << tag << r.out;
    const std::string s = wav_samples(*r.x.wav);
    const double fps = PCM_HZ / BLOCK_SAMPLES;
    EXPECT_NEAR(static_cast<double>(frames(r.x.img).size()) / fps, c.seconds, 0.2) << tag;
    EXPECT_NEAR(static_cast<double>(s.size()) / FS, c.seconds, 0.1) << tag;
    // Each sample is silence or the ramp of its own source time (one step of 8/128 s); the
    // resampler rings for a few samples where the sound sets in.
    const double on = std::max(c.sound_from, c.from), end = c.from + c.seconds;
    size_t bad = 0, silent_after = 0, sounding_before = 0;
    for (size_t k = 0; k < s.size(); ++k) {
      const double src = c.from + static_cast<double>(k) / FS;
      const int v = static_cast<unsigned char>(s[k]);
      if (std::abs(v - 128) <= 2) {
        if (src > on + 0.05 && src < end - 0.05) ++silent_after;
        continue;
      }
      if (src < on - 0.05) ++sounding_before;
      const double told = ((v - 128) / 128.0 - 0.25) * 8;
      if (std::abs(told - src) > 0.15 && std::abs(src - on) > 0.01) ++bad;
    }
    EXPECT_EQ(bad, 0u) << tag;
    EXPECT_EQ(sounding_before, 0u) << tag;
    EXPECT_EQ(silent_after, 0u) << tag;
  }
}

// Several video streams: the probe and every pass take the same one, the one ffmpeg would take
// by itself (the default mark counts), and never a cover picture.
TEST(ExtractSources, SeveralVideoStreamsProbeAndDecodeTheSameOne) {
  std::string d = test_dir();
  const std::string small = d + "/small.mkv", two = d + "/two.mkv";
  make_clip(small, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "ffv1"});
  make_clip(two, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-i", small,
                  "-map", "0", "-map", "1", "-c:v", "ffv1", "-disposition:v:0", "0",
                  "-disposition:v:1", "default"});
  const std::string plain = d + "/plain.mp4", cover = d + "/cover.mp4";
  make_clip(plain, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-c:v",
                    "libx264", "-qp", "0"});
  make_clip(cover, {"-i", plain, "-f", "lavfi", "-i", "color=red:size=640x480:duration=0.04",
                    "-map", "0", "-map", "1", "-c:v:0", "copy", "-c:v:1", "png",
                    "-disposition:v:1", "attached_pic"});
  const struct {
    std::string clip, alone, line, map;
  } cases[] = {
      {two, small, "元映像: 160x120 SAR 1 → 表示縦横比 1.333  ⇒  4:3 124x108", " -map 0:1 -an "},
      {cover, plain, "元映像: 320x180 SAR 1 → 表示縦横比 1.778  ⇒  16:9 144x93", " -map 0:0 -an "},
  };
  for (const auto& c : cases) {
    Outcome both = extract_with({c.clip, "--no-normalize", "-o", d + "/B" + paths::basename(c.clip)});
    Outcome alone = extract_with({c.alone, "--no-normalize", "-o", d + "/A" + paths::basename(c.clip)});
    EXPECT_NE(both.out.find(c.line), std::string::npos) << both.out;
    EXPECT_NE(both.out.find(c.map), std::string::npos) << both.out;
    auto fb = frame_bytes(both.x.img);
    ASSERT_FALSE(fb.empty());
    EXPECT_TRUE(fb == frame_bytes(alone.x.img)) << c.clip;
  }
}

namespace {

// Mean absolute difference per byte of the pixel data of two BMP files of the same shape.
double mean_difference(const std::string& a, const std::string& b) {
  std::string x = testutil::read_text(a), y = testutil::read_text(b);
  if (x.size() != y.size() || x.size() < 54) return 1e9;
  const size_t from = le(x, 10, 4);
  double sum = 0;
  for (size_t i = from; i < x.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(x[i])) -
                    static_cast<int>(static_cast<unsigned char>(y[i])));
  return sum / static_cast<double>(x.size() - from);
}

}  // namespace

// A PQ copy of an SDR clip (at 100 nits) comes out as the SDR clip does, not dark and flat.
TEST(ExtractSources, HdrSourceIsTurnedIntoSdrFirst) {
  std::string d = test_dir();
  const std::string sdr = d + "/sdr.mkv", pq = d + "/pq.mkv";
  make_clip(sdr, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-pix_fmt",
                  "yuv444p", "-c:v", "ffv1"});
  // swscale reads the untagged SDR clip as BT.601; the copy is made from the same reading.
  make_clip(pq, {"-i", sdr, "-vf",
                 "zscale=tin=bt709:min=170m:pin=bt709:rin=tv:t=linear:npl=100:p=bt709,"
                 "format=gbrpf32le,zscale=p=bt2020:t=smpte2084:m=bt2020nc:r=tv,format=yuv444p12le",
                 "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace",
                 "bt2020nc", "-color_range", "tv", "-c:v", "ffv1"});
  Outcome s = extract_with({sdr, "-o", d + "/SDR"});
  Outcome h = extract_with({pq, "-o", d + "/PQ"});
  EXPECT_NE(s.out.find(",pad=320:180:-1:-1,scale=144:93:flags=lanczos,setsar=1' "), std::string::npos)
      << s.out;
  EXPECT_NE(h.out.find(" -vf 'fps=11.984549,zscale=tin=smpte2084:pin=bt2020:min=bt2020nc:rin=tv:"),
            std::string::npos)
      << h.out;
  auto fs = frames(s.x.img), fh = frames(h.x.img);
  ASSERT_EQ(fs.size(), fh.size());
  ASSERT_FALSE(fs.empty());
  for (size_t i = 0; i < fs.size(); i += 5) EXPECT_LT(mean_difference(fs[i], fh[i]), 12) << i;
}

// Values that have no meaning are refused before anything runs: a message naming the option and
// what it takes, status 1, no work folder and no movie.
TEST(ExtractSources, ValuesWithoutMeaningAreRefusedBeforeAnythingRuns) {
  std::string d = test_dir(), clip = d + "/clip.mkv";
  make_clip(clip, lossless(with_sine(video("64x36"))));
  struct Case {
    std::vector<std::string> args;
    std::string msg, key = "qxm";
  };
  const Case cases[] = {
      {{"-t", "-5"}, "-t/--duration には 0 より大きく 1000000000 までの秒数を指定してください: -5"},
      {{"-t", "inf"}, "-t/--duration には 0 より大きく"},
      {{"-t", "0"}, "-t/--duration には 0 より大きく"},
      {{"--duration", "nan"}, "-t/--duration には"},
      {{"--ss", "nan"}, "--ss には 0 から 1000000000 までの秒数を指定してください: nan"},
      {{"--ss", "-1"}, "--ss には 0 から"},
      {{"--ss", "1e10"}, "--ss には 0 から"},
      {{"--loudness", "20"}, "--loudness には -70 から -5 までの数 (LUFS) を指定してください: 20"},
      {{"--loudness", "nan"}, "--loudness には -70 から -5"},
      {{"--loudness", "-70.5"}, "--loudness には -70 から -5"},
      {{"--scale-flags", "lanczos,drawtext=text=x"}, "--scale-flags には ffmpeg の縮小方法の名前"},
      {{"--scale-flags", ""}, "--scale-flags には"},
      {{"--scale-flags", "Lanczos"}, "--scale-flags には"},
      {{"--dither-strength", "nan"}, "--dither-strength には有限の数を指定してください: nan", "qxm8"},
      {{"--dither-strength=-inf"}, "--dither-strength には有限の数", "qx6"},
  };
  for (const auto& [args, msg, key] : cases) {
    std::vector<std::string> argv = {key, clip, "-o", d + "/OUT"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testutil::run_qxm(argv);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("  $ "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("元映像"), std::string::npos) << r.out;
    EXPECT_FALSE(paths::exists(d + "/OUT_work")) << args.back();
    EXPECT_FALSE(paths::exists(d + "/OUT.QXM") || paths::exists(d + "/OUT.QX6"));
  }
  // The ends of the ranges are taken.
  Outcome ok = extract_with({clip, "--ss", "0.00001", "-t", "0.5", "--loudness", "-5",
                             "--scale-flags", "bicubic+accurate_rnd", "-o", d + "/EDGE"});
  // A tiny start reaches ffmpeg as a plain decimal, which it takes.
  EXPECT_NE(ok.out.find(" -ss 0.00001 -i "), std::string::npos) << ok.out;
  EXPECT_FALSE(frames(ok.x.img).empty());
  EXPECT_TRUE(ok.x.wav);
}

// A source whose picture would be empty is refused with a message naming it; ffmpeg never gets
// a zero size or a crop larger than the frame.
TEST(ExtractSources, DegenerateSizesAreRefused) {
  std::string d = test_dir();
  const std::string dot = d + "/dot.mkv", thin = d + "/thin.mkv";
  make_clip(dot, {"-f", "lavfi", "-i", "color=white:size=2x2:rate=25:duration=0.5", "-vf",
                 "scale=1:1,format=rgb24", "-c:v", "ffv1"});
  make_clip(thin, {"-f", "lavfi", "-i", "color=white:size=4000x10:rate=25:duration=0.5", "-c:v",
                   "ffv1"});
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{dot}, dot + ": 映像が小さすぎます \\(1x1\\)。4:3 の 124x108 に切り出せません"},
      {{thin, "--wide", "fit"},
       thin + ": 映像が細長すぎます \\(4000x10\\)。16:9 の 144x93 に収めると映像の高さが 0 になります"},
  };
  for (const auto& [args, msg] : cases) {
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"-o", d + "/OUT", "--no-normalize"});
    EXPECT_EXIT(extract(opts(argv), "QXM", 3), testing::ExitedWithCode(1), msg);
    EXPECT_FALSE(paths::exists(d + "/OUT_work"));
  }
  // The same thin source cropped, and the dot fitted, still make frames of the target size.
  Outcome cropped = extract_with({thin, "--no-normalize", "-o", d + "/CROP"});
  EXPECT_EQ(bmp_shape(frames(cropped.x.img).at(0)), (std::array<int, 3>{144, 93, 24}));
  Outcome fitted = extract_with({dot, "--wide", "fit", "--no-normalize", "-o", d + "/FIT"});
  EXPECT_EQ(bmp_shape(frames(fitted.x.img).at(0)), (std::array<int, 3>{124, 108, 24}));
}

namespace {

// `text` as a value of ffmpeg's metadata file: '=', ';', '#', '\' and line ends escaped.
std::string ffmetadata_value(const std::string& text) {
  std::string r;
  for (char c : text) {
    if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') r += '\\';
    r += c;
  }
  return r;
}

// A short clip with sound whose title is `title`.
void make_titled_clip(const std::string& path, const std::string& size, const std::string& title) {
  const std::string meta = path + ".meta.txt";
  ASSERT_TRUE(paths::write_file(meta, ";FFMETADATA1\ntitle=" + ffmetadata_value(title) + "\n"));
  std::vector<std::string> v = with_sine(video(size, "2"), "2");
  v.insert(v.end(), {"-f", "ffmetadata", "-i", meta, "-map", "0", "-map", "1", "-map_metadata", "2",
                     "-c:v", "ffv1", "-c:a", "pcm_s16le"});
  make_clip(path, v);
}

std::string joined(const std::string& piece, const std::string& glue, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += (i ? glue : "") + piece;
  return r;
}

// The tone of a stretch of 8-bit sound, in Hz, from its zero crossings; 0 for silence.
double tone_of(const std::string& s, double from, double to) {
  const size_t a = static_cast<size_t>(from * FS), b = std::min(s.size(), size_t(to * FS));
  size_t crossings = 0;
  for (size_t k = a + 1; k < b; ++k)
    crossings += (static_cast<unsigned char>(s[k - 1]) < 128) != (static_cast<unsigned char>(s[k]) < 128);
  return b > a ? crossings / 2.0 / (static_cast<double>(b - a) / FS) : 0.0;
}

// The integrated loudness that ffmpeg's ebur128 filter gives the sound of `path`.
double loudness_of(const std::string& path) {
  auto r = testutil::run_prog({"ffmpeg", "-hide_banner", "-nostats", "-i", path, "-map", "0:a",
                               "-af", "ebur128", "-f", "null", "-"});
  const size_t at = r.err.rfind("I:");
  EXPECT_NE(at, std::string::npos) << r.err;
  return at == std::string::npos ? 0.0 : std::atof(r.err.c_str() + at + 2);
}

// The number in the measured line: "  音量: -23.9 LUFS ...".
double measured_of(const std::string& out) {
  const std::string key = "  音量: ";
  const size_t at = out.find(key);
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + key.size());
}

}  // namespace

// What a source's title or file name holds never crashes a run nor decides the crop or the
// notices: ffmpeg shows them in its text, but the rectangles come from a report file of ours and
// the notices from loudnorm's own last report on a mix without the source's tags.
TEST(ExtractText, TitlesOfTheSourceDecideNothing) {
  const std::string d = test_dir();
  const std::string fake_crop = joined("crop=16:16:0:0", " ", 60);
  const std::string fake_line = "\n[Parsed_cropdetect_0 @ 0x1] crop=16:16:0:0\r";
  const struct {
    std::string title;
    std::vector<std::string> args;
    std::string name = "t";
  } cases[] = {
      // One unbroken run of 100 000 characters: ffmpeg leaves the backspaces out.
      {"crop=" + joined(std::string(255, '1'), "\b", 400) + ":1:1:1", {"--no-normalize"}},
      {"\"normalization_type\" : \"" + std::string(100000, 'a'), {}},
      {fake_crop, {"--autocrop", "--no-normalize"}},
      {fake_crop + "\n[Parsed_cropdetect_0 @ 0x1] " + fake_crop, {"--no-normalize"}},
      {"\"normalization_type\" : \"dynamic\",\n{\"input_i\" : \"-5.0\"}", {}},
      {"clip", {"--autocrop", "--no-normalize"}, "t" + joined(fake_line, "", 5)},
  };
  for (const auto& c : cases) {
    const std::string tag = std::to_string(&c - cases), clip = d + "/" + c.name + tag + ".mkv";
    make_titled_clip(clip, "160x120", c.title);
    std::vector<std::string> argv = {"qxm", clip, "-o", d + "/T" + tag};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testutil::run_qxm(argv);
    EXPECT_EQ(r.status, 0) << tag << r.err;
    EXPECT_NE(r.out.find("元映像: 160x120 SAR 1 → 表示縦横比 1.333  ⇒  4:3 124x108\n"),
              std::string::npos) << tag << r.out;
    for (const char* never : {"黒帯", "dynamic", "音量を測定できません"})
      EXPECT_EQ(r.out.find(never), std::string::npos) << tag << " " << never << r.out;
    if (c.args.empty()) {
      EXPECT_NE(r.out.find("  音量: "), std::string::npos) << tag << r.out;
    }
    EXPECT_TRUE(paths::is_file(d + "/T" + tag + ".QXM")) << tag;
    EXPECT_FALSE(paths::exists(d + "/T" + tag + "_work")) << tag;
  }
}

// Burnt-in borders of a 10-bit source (black is 64 there, not 16) are found as an 8-bit
// source's are.
TEST(ExtractSources, BordersOfATenBitSourceAreFound) {
  const std::string d = test_dir(), clip = d + "/ten.mkv";
  make_clip(clip, {"-f", "lavfi", "-i", "testsrc2=size=160x88:rate=12:duration=2", "-vf",
                   "pad=160:120:0:16:black,format=yuv420p10le", "-c:v", "libx265", "-x265-params",
                   "log-level=error"});
  Outcome a = extract_with({clip, "--autocrop", "--no-normalize", "-o", d + "/A"});
  EXPECT_NE(a.out.find("黒帯を検出: 160x120 → 160x88+0+16\n"), std::string::npos) << a.out;
  Outcome n = extract_with({clip, "--no-normalize", "-o", d + "/N"});
  EXPECT_NE(n.out.find("※ 黒帯らしきものがあります (160x120 のうち映像は 160x88, 縦横比 1.818)"),
            std::string::npos) << n.out;
}

namespace {

// The columns of a BMP frame (bottom-up rows of BGR) that are black from top to bottom.
std::vector<bool> black_columns(const std::string& path) {
  const std::string b = testutil::read_text(path);
  const auto [w, h, bits] = bmp_shape(path);
  const size_t from = le(b, 10, 4), stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
  std::vector<bool> black(w, true);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        if (static_cast<unsigned char>(b.at(from + y * stride + x * 3 + k)) > 24) black[x] = false;
  return black;
}

}  // namespace

// A picture that changes size mid-stream (2.4:1, then another size, joined in one MPEG-TS): the
// shape, the crop and the border detection follow the first part; the second part keeps its
// own display shape (its pixel aspect counts), fitted with black bars, in every mode.
TEST(ExtractSources, PictureThatChangesSizeKeepsEachPartsShape) {
  const std::string d = test_dir();
  const struct {
    std::string second;  // the second part's picture
    std::vector<std::string> args;
    int bars;  // black columns on each side of the second part's frames, about
  } cases[] = {
      {"testsrc=size=160x120", {}, 18},
      {"testsrc=size=160x120", {"--autocrop"}, 18},
      {"testsrc=size=160x120", {"--wide", "fit"}, 32},
      {"testsrc=size=240x200,setsar=2", {}, 0},  // 2.4:1 shown, stored half as wide
  };
  for (const auto& c : cases) {
    const std::string tag = std::to_string(&c - cases), ts = d + "/joined" + tag + ".ts";
    std::string both;
    for (int part = 0; part < 2; ++part) {
      const std::string one = d + "/part" + tag + std::to_string(part) + ".ts";
      make_clip(one, {"-f", "lavfi", "-i",
                      (part ? c.second : std::string("testsrc=size=480x200")) + ",fps=25",
                      "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-output_ts_offset",
                      part ? "1" : "0", "-f", "mpegts"});
      both += testutil::read_text(one);
    }
    ASSERT_TRUE(paths::write_file(ts, both));
    std::vector<std::string> argv = {"qxm", ts, "--no-normalize", "--keep", "-o", d + "/S" + tag};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testutil::run_qxm(argv);
    ASSERT_EQ(r.status, 0) << tag << r.out << r.err;
    EXPECT_NE(r.out.find("元映像: 480x200 SAR 1 → 表示縦横比 2.400  ⇒  16:9 144x93\n"),
              std::string::npos) << r.out;
    // The detection sees only the first part, which has no border.
    EXPECT_EQ(r.out.find("黒帯を"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("黒帯らしき"), std::string::npos) << r.out;
    const auto f = frames(d + "/S" + tag + "_work/img");
    ASSERT_GE(f.size(), 20u) << tag;
    // The first part fills the frame's width; the second sits between its own bars.
    const std::vector<bool> first = black_columns(f.front()), last = black_columns(f.back());
    EXPECT_FALSE(first.front() || first.back()) << tag;
    int left = 0, right = 0;
    while (left < 144 && last[left]) ++left;
    while (right < 144 && last[143 - right]) ++right;
    EXPECT_NEAR(left, c.bars, 2) << tag;
    EXPECT_NEAR(right, c.bars, 2) << tag;
  }
}

namespace {

std::vector<std::string> small_picture(const std::string& dur) {
  return {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25:duration=" + dur};
}

// Stereo AC-3 for 2 s, then 5.1 AC-3 (an 880 Hz tone in the centre): two MPEG-TS parts joined,
// as a recording of a 5.1 programme after stereo adverts.
void make_format_change(const std::string& clip) {
  std::string joined;
  for (int i = 1; i <= 2; ++i) {
    const std::string part = clip + std::to_string(i) + ".ts";
    std::vector<std::string> v = small_picture("2");
    v.insert(v.end(), {"-f", "lavfi", "-i",
                       "sine=frequency=" + std::to_string(440 * i) + ":sample_rate=48000:duration=2",
                       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-ac",
                       i == 1 ? "2" : "6", "-mpegts_copyts", "1", "-output_ts_offset",
                       std::to_string(2 * i - 1), "-f", "mpegts"});
    make_clip(part, v);
    joined += testutil::read_text(part);
  }
  ASSERT_TRUE(paths::write_file(clip, joined));
}

// Two programmes of the same size: ffmpeg decodes the first picture, and by itself would take
// the 5.1 sound of the other programme.
void make_two_programmes(const std::string& clip) {
  std::vector<std::string> v = small_picture("3");
  v.insert(v.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-f", "lavfi", "-i",
                     "testsrc=size=64x36:rate=25:duration=3", "-f", "lavfi", "-i",
                     "sine=frequency=880:duration=3", "-map", "0", "-map", "1", "-map", "2",
                     "-map", "3", "-c:v", "libx264", "-c:a", "ac3", "-ac:a:1", "6", "-program",
                     "st=0:st=1", "-program", "st=2:st=3", "-f", "mpegts"});
  make_clip(clip, v);
}

// A 5.1 track of 4 s first, then a default-marked stereo track of 1 s, which ffmpeg takes.
void make_short_default(const std::string& clip) {
  std::vector<std::string> v = small_picture("4");
  v.insert(v.end(), {"-f", "lavfi", "-i", "sine=frequency=880:duration=4", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=1", "-map", "0", "-map", "1", "-map", "2",
                     "-c:v", "ffv1", "-c:a", "flac", "-ac:a:0", "6", "-ac:a:1", "2",
                     "-disposition:a:0", "0", "-disposition:a:1", "default"});
  make_clip(clip, v);
}

// A 440 Hz tone rising by 6 dB over 4 s, laid out on the channels by `pan` (none: mono).
void make_tone(const std::string& clip, const std::string& pan) {
  std::vector<std::string> v = small_picture("4");
  v.insert(v.end(), {"-f", "lavfi", "-i",
                     "sine=frequency=440:duration=4,volume='0.5+0.5*t/4':eval=frame" +
                         (pan.empty() ? "" : ",pan=" + pan),
                     "-c:v", "ffv1", "-c:a", "flac"});
  make_clip(clip, v);
}

struct Tone {
  double from, to, hz;  // the WAV plays `hz` from `from` to `to` seconds
};

struct SoundCase {
  std::string name, ext;
  std::function<void(const std::string&)> make;
  std::vector<Tone> tones;
  double seconds;  // length of the sound in the WAV; 0: as long as the frames
  bool loudness;   // normalised to -16 LUFS in linear mode, measured on the mix
  std::vector<std::string> args = {};
};

const SoundCase SOUND_CASES[] = {
    {"FormatChangeMidStream", "ts", make_format_change, {{0.1, 1.9, 440}, {2.1, 3.9, 880}}, 0,
     false},
    {"FormatChangeMidStreamUnnormalised", "ts", make_format_change,
     {{0.1, 1.9, 440}, {2.1, 3.9, 880}}, 0, false, {"--no-normalize"}},
    {"TwoProgrammes", "ts", make_two_programmes, {{0.2, 2.8, 440}}, 0, false},
    {"ShortDefaultTrack", "mkv", make_short_default, {{0.1, 0.9, 440}}, 1, false},
    {"Mono", "mkv", [](const std::string& c) { make_tone(c, ""); }, {{0.1, 3.9, 440}}, 0, true},
    {"StereoLeftIsRight", "mkv", [](const std::string& c) { make_tone(c, "stereo|c0=c0|c1=c0"); },
     {{0.1, 3.9, 440}}, 0, true},
    {"ToneInEveryChannelOf51", "mkv",
     [](const std::string& c) { make_tone(c, "5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"); },
     {{0.1, 3.9, 440}}, 0, true},
    {"CentreOnlyOf51", "mkv", [](const std::string& c) { make_tone(c, "5.1|FC=c0"); },
     {{0.1, 3.9, 440}}, 0, true},
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class SoundOfRecordings : public testing::TestWithParam<SoundCase> {};

}  // namespace

// Real recordings: the sound keeps in step when its format changes mid-stream, it is normalised
// as the mono mix that the movie carries whatever the channels, and it is always the one stream
// chosen for the picture (its programme first, then the default mark).
TEST_P(SoundOfRecordings, PlaysInStepAtTheLoudnessAsked) {
  const SoundCase& c = GetParam();
  const std::string d = testutil::fresh_dir("extract_sound_" + c.name);
  const std::string clip = d + "/clip." + c.ext;
  c.make(clip);
  std::vector<std::string> argv = {clip, "-o", d + "/OUT"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Outcome r = extract_with(argv);
  ASSERT_TRUE(r.x.wav) << r.out;
  EXPECT_FALSE(paths::exists(r.x.img + "/mix.nut"));
  const std::string s = wav_samples(*r.x.wav);
  const double nframes = static_cast<double>(frames(r.x.img).size());
  if (c.seconds == 0)
    EXPECT_NEAR(static_cast<double>(s.size()), nframes * BLOCK_SAMPLES, BLOCK_SAMPLES);
  else
    EXPECT_NEAR(static_cast<double>(s.size()) / FS, c.seconds, 0.1);
  for (const auto& t : c.tones)
    EXPECT_NEAR(tone_of(s, t.from, t.to), t.hz, 10) << t.from << " s to " << t.to << " s";
  if (!c.loudness) return;
  EXPECT_EQ(r.out.find("dynamic"), std::string::npos) << r.out;
  EXPECT_NEAR(loudness_of(*r.x.wav), -16.0, 1.0);
  // The measured line tells the loudness of ffmpeg's own mono mix of the source.
  make_clip(d + "/mix.wav", {"-i", clip, "-vn", "-ac", "1"});
  EXPECT_NEAR(measured_of(r.out), loudness_of(d + "/mix.wav"), 0.5);
}

INSTANTIATE_TEST_SUITE_P(ExtractSources, SoundOfRecordings, testing::ValuesIn(SOUND_CASES),
                         [](const auto& info) { return info.param.name; });

namespace {

// The sync source: a black picture (64x48, 30 frames a second) with a white flash and a 1 kHz
// beep together for 0.2 s at 2, 4 and 6 s, 8 s long.
void make_sync_master(const std::string& path) {
  const std::string on = "lt(mod(t\\,2)\\,0.2)*gte(t\\,1)";
  make_clip(path, {"-f", "lavfi", "-i",
                   "color=black:s=64x48:r=30:d=8,drawbox=x=0:y=0:w=64:h=48:color=white:t=fill:"
                   "enable='" + on + "'",
                   "-f", "lavfi", "-i",
                   "aevalsrc='if(" + on + "\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=8", "-c:v",
                   "ffv1", "-c:a", "pcm_s16le"});
}

// Where the sound sets in after half a second of quiet, in seconds of the WAV.
std::vector<double> beeps_of(const std::string& s) {
  std::vector<double> at;
  double last = -1.0;
  for (size_t k = 0; k < s.size(); ++k) {
    if (std::abs(static_cast<unsigned char>(s[k]) - 128) <= 20) continue;
    const double t = static_cast<double>(k) / FS;
    if (at.empty() || t - last > 0.5) at.push_back(t);
    last = t;
  }
  return at;
}

// Where the picture turns white, in seconds of the frames.
std::vector<double> flashes_of(const std::vector<std::string>& files) {
  std::vector<double> at;
  bool lit = false;
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string b = testutil::read_text(files[k]);
    const bool white = static_cast<unsigned char>(b.at(le(b, 10, 4))) > 128;
    if (white && !lit) at.push_back(static_cast<double>(k) * BLOCK_SAMPLES / PCM_HZ);
    lit = white;
  }
  return at;
}

struct SyncCase {
  std::string name, ext;
  std::vector<std::string> encode;  // how the sync source is made into the clip
  std::vector<double> beeps;        // where the beeps are, as in the source
  double seconds;                   // length of the frames and of the sound
  bool flashes;                     // the picture flashes with the beeps
};

const std::string HOLE = "aselect=not(between(t\\,2.5\\,3.5))";
const std::string DROPOUTS = "not(between(t\\,2.5\\,2.8))*not(between(t\\,4.5\\,4.8))";

const SyncCase SYNC_CASES[] = {
    {"HoleInTheSoundOfTsWithMp2", "ts",
     {"-af", HOLE, "-c:v", "mpeg2video", "-c:a", "mp2"}, {2, 4, 6}, 8, true},
    {"HoleInTheSoundOfMkvWithAac", "mkv", {"-af", HOLE, "-c:v", "ffv1", "-c:a", "aac"},
     {2, 4, 6}, 8, true},
    {"HoleInTheSoundOfMp4", "mp4", {"-af", HOLE, "-c:v", "mpeg4", "-c:a", "aac"}, {2, 4, 6}, 8,
     true},
    {"DropoutsInBothStreamsOfTs", "ts",
     {"-af", "aselect=" + DROPOUTS, "-vf", "select=" + DROPOUTS, "-fps_mode", "passthrough",
      "-c:v", "mpeg2video", "-q:v", "3", "-c:a", "mp2"},
     {2, 4, 6}, 8, true},
    {"DropoutsInBothStreamsOfMkv", "mkv",
     {"-af", "aselect=" + DROPOUTS, "-vf", "select=" + DROPOUTS, "-fps_mode", "passthrough",
      "-c:v", "ffv1", "-c:a", "aac"},
     {2, 4, 6}, 8, true},
    // One picture of a thirtieth of a second: it is shown for the whole song.
    {"StillPictureWithASong", "mp4",
     {"-vf", "trim=end_frame=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
     {2, 4, 6}, 8, false},
    {"OneSecondOfPictureWithFiveOfSound", "mp4",
     {"-vf", "trim=end=1", "-af", "atrim=end=5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
      "-c:a", "aac"},
     {2, 4}, 5, false},
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SoundKeptWithItsPicture : public testing::TestWithParam<SyncCase> {};

}  // namespace

// Every sample of the WAV lies at its own time (within a frame) against the frames: holes in the
// sound's timestamps become silence, dropouts of both streams keep beep and flash together, and a
// picture that ends long before its sound is held until the sound ends. Normalised, as by default.
TEST_P(SoundKeptWithItsPicture, BeepsAtTheirOwnTimes) {
  const SyncCase& c = GetParam();
  const std::string d = testutil::fresh_dir("extract_sync_" + c.name);
  make_sync_master(d + "/master.mkv");
  const std::string clip = d + "/clip." + c.ext;
  std::vector<std::string> encode = {"-i", d + "/master.mkv"};
  encode.insert(encode.end(), c.encode.begin(), c.encode.end());
  make_clip(clip, encode);
  Outcome r = extract_with({clip, "-o", d + "/OUT"});
  ASSERT_TRUE(r.x.wav) << r.out;
  const std::string s = wav_samples(*r.x.wav);
  const std::vector<std::string> f = frames(r.x.img);
  EXPECT_NEAR(static_cast<double>(f.size()) * BLOCK_SAMPLES / PCM_HZ, c.seconds, 0.2);
  EXPECT_NEAR(static_cast<double>(s.size()) / FS, c.seconds, 0.1);
  const double frame = BLOCK_SAMPLES / PCM_HZ;
  const std::vector<double> beeps = beeps_of(s);
  ASSERT_EQ(beeps.size(), c.beeps.size()) << testing::PrintToString(beeps);
  for (size_t i = 0; i < beeps.size(); ++i) EXPECT_NEAR(beeps[i], c.beeps[i], frame / 2) << i;
  const std::vector<double> flashes = flashes_of(f);
  if (!c.flashes) {
    EXPECT_TRUE(flashes.empty()) << testing::PrintToString(flashes);
    return;
  }
  ASSERT_EQ(flashes.size(), beeps.size()) << testing::PrintToString(flashes);
  for (size_t i = 0; i < beeps.size(); ++i) EXPECT_NEAR(flashes[i], beeps[i], frame) << i;
}

INSTANTIATE_TEST_SUITE_P(ExtractSources, SoundKeptWithItsPicture, testing::ValuesIn(SYNC_CASES),
                         [](const auto& info) { return info.param.name; });
