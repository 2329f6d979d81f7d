// What a source carries decides nothing, and no reader's cost grows faster than what it reads:
// metadata keys and file names that hold lines dressed as a filter's own, layout files of very
// many keys, a comparison image too large to make. One table; the cases differ only in data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/paths.h"
#include "test_util.h"

namespace {

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  const testutil::Result r = testutil::run_prog(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
}

// An ffmetadata file of one key (ffmpeg prints keys as they stand, line ends included).
std::string metadata_with_key(const std::string& key) {
  std::string escaped;
  for (char c : key) {
    if (c == '\n' || c == '=' || c == ';' || c == '#' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return ";FFMETADATA1\n" + escaped + "=v\n";
}

// A layout object of `n` keys besides `roles` and `frame_bytes`, and no `fmt_ofs`.
std::string many_keys(size_t n) {
  std::string t = "{\"roles\": \"W\", \"frame_bytes\": 1";
  for (size_t i = 0; i < n; ++i) t += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  return t + "}";
}

const std::string FORGED_CROP = "\n[Parsed_cropdetect_0 @ 0x2] x1:0 crop=16:16:0:0\n";
const std::string FORGED_REPORT =
    "\n[Parsed_loudnorm_0 @ 0x1]\n{\n\"normalization_type\" : \"dynamic\"\n}\n";

TEST(SourceText, DecidesNothingAndNoReaderIsSlow) {
  const std::string d = testutil::fresh_dir("source_text");
  // The folder for temporary files, with characters that ffmpeg's filter syntax reads.
  const std::string tmp = d + "/t m:p,'[x];\\y";
  ASSERT_TRUE(paths::make_dirs(tmp));

  // 1 s of picture with borders in a 10 s file: the detection window holds no frame.
  const std::vector<std::string> bars = {
      "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=1,pad=320:320:0:40",
      "-f", "lavfi", "-i", "sine=duration=10", "-f", "ffmetadata", "-i", d + "/crop.txt",
      "-map_metadata", "2", "-map", "0", "-map", "1"};
  ASSERT_TRUE(paths::write_file(d + "/crop.txt", metadata_with_key("k" + FORGED_CROP)));
  std::vector<std::string> nut = bars, mp4 = bars;
  nut.insert(nut.end(), {"-c:v", "ffv1", "-c:a", "pcm_s16le", d + "/keyed.nut"});
  mp4.insert(mp4.end(), {"-c:v", "mpeg4", "-c:a", "aac", "-movflags", "use_metadata_tags",
                         d + "/keyed.mp4"});
  ffmpeg(nut);
  ffmpeg(mp4);
  // Pink noise that is normalised linearly; once with the forged report in a key, once in the
  // file's name.
  const std::string named = d + "/a" + FORGED_REPORT + "b.nut";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=8", "-f", "lavfi", "-i",
          "anoisesrc=a=0.1:d=8:c=pink:seed=7", "-map", "0", "-map", "1", "-c:v", "ffv1", "-c:a",
          "pcm_s16le", named});
  ASSERT_TRUE(paths::write_file(d + "/report.txt", metadata_with_key("k" + FORGED_REPORT)));
  ffmpeg({"-i", named, "-f", "ffmetadata", "-i", d + "/report.txt", "-map_metadata", "1", "-map",
          "0", "-c", "copy", d + "/reported.nut"});
  // Layouts of 10^5 and 10^6 keys (1.7 MB and 19 MB).
  ASSERT_TRUE(paths::write_file(d + "/keys5.json", many_keys(100000)));
  ASSERT_TRUE(paths::write_file(d + "/keys6.json", many_keys(1000000)));
  // One frame of 256 x 216 for the quantiser.
  ASSERT_TRUE(paths::make_dirs(d + "/frames"));
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=256x216", "-frames:v", "1", d + "/frames/img_00001.bmp"});

  const std::string cut = "  上下をカット: 高さ 320 → 240 (25% カット)\n";
  const std::string measured = "  音量: ";
  const std::string dynamic = "「dynamic」";
  const std::string packer_frames = d + "/q/frames";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown, never;  // in what the run printed (both streams)
    double seconds;                         // the most the run may take
    std::string made;                       // a file the run leaves, or "" (relative to d)
  } cases[] = {
      {"key in NUT", {"qxm", d + "/keyed.nut", "-o", d + "/N", "--autocrop"}, 0, {cut},
       {"黒帯を検出", "16x16"}, 60, "N.QXM"},
      {"key in MP4", {"qxm", d + "/keyed.mp4", "-o", d + "/M", "--autocrop"}, 0, {cut},
       {"黒帯を検出", "16x16"}, 60, "M.QXM"},
      {"report in a key", {"qxm", d + "/reported.nut", "-o", d + "/R"}, 0, {measured}, {dynamic},
       60, "R.QXM"},
      {"report in the name", {"qxm", named}, 0, {measured}, {dynamic}, 60,
       "a" + FORGED_REPORT + "b.QXM"},
      {"10^5 keys, qx9pack",
       {"--run", "qx9pack", "--layout", d + "/keys5.json", "--frames", packer_frames, "-o",
        d + "/P.QX9"}, 1, {"qx9_layout.json が古い版です"}, {}, 1.5, ""},
      {"10^6 keys, qx9pack",
       {"--run", "qx9pack", "--layout", d + "/keys6.json", "--frames", packer_frames, "-o",
        d + "/P.QX9"}, 1, {"qx9_layout.json が古い版です"}, {}, 3, ""},
      {"10^5 keys, qx6pack",
       {"--run", "qx6pack", "--layout", d + "/keys5.json", "--frames", packer_frames, "-o",
        d + "/P.QX6"}, 1, {"pixels がありません"}, {}, 1.5, ""},
      {"10^6 keys, qx6pack",
       {"--run", "qx6pack", "--layout", d + "/keys6.json", "--frames", packer_frames, "-o",
        d + "/P.QX6"}, 1, {"pixels がありません"}, {}, 3, ""},
      {"10^6 keys, qx9 --layout", {"qx9", named, "-o", d + "/L", "--layout", d + "/keys6.json"}, 1,
       {"block_samples がありません"}, {"[1/4]"}, 3, ""},
      {"10^6 keys, qx6 --layout", {"qx6", named, "-o", d + "/L", "--layout", d + "/keys6.json"}, 1,
       {"block_samples がありません"}, {"[1/4]"}, 3, ""},
      {"preview scale",
       {"--run", "quant64", d + "/frames", d + "/Q", "--count", "1", "--iters", "2", "--preview",
        "--preview-scale", "132"}, 1,
       {"quant64: --preview-scale 132 では比較画像を作れません (1 から 16 までにしてください。"
        "比較画像は 32 MB までです)\n"}, {}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cmd = {"env", "TMPDIR=" + tmp, testutil::exe()};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    const auto t0 = std::chrono::steady_clock::now();
    const testutil::Result r = testutil::run_prog(cmd);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_LE(took, c.seconds);
    const std::string all = r.out + r.err;
    for (const auto& s : c.shown) EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
    for (const auto& s : c.never) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
    if (!c.made.empty()) {
      EXPECT_TRUE(paths::is_file(d + "/" + c.made));
    }
    // Nothing of the run is left: no work folder, no report of the border detection.
    EXPECT_TRUE(paths::list_dir(tmp).empty());
    EXPECT_FALSE(paths::exists(d + "/Q"));
  }
  for (const char* work : {"N_work", "M_work", "R_work", "L_work"})
    EXPECT_FALSE(paths::exists(d + "/" + work)) << work;
  EXPECT_FALSE(paths::exists(d + "/a" + FORGED_REPORT + "b_work"));
  for (const char* big : {"/keys5.json", "/keys6.json"}) std::remove((d + big).c_str());
}

}  // namespace
