// The qx9 and qx6 commands: options, layout checks, the quantiser and packer command lines.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "common/layout_embed.h"
#include "common/paths.h"
#include "common/shellword.h"
#include "qxm_files.h"
#include "test_util.h"

namespace {

// The newline put before the output lets its first line match too. The last line matches only if
// it ends in a newline, and a line that merely contains the text does not count.
bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The size test comes first because the sizes are unsigned: a shorter s would make the subtraction
// wrap to a huge position.
bool ends_with(const std::string& s, const std::string& t) {
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The executable's path as the operating system reports it to the running program.
std::string real_exe() {
  // realpath returns null on failure, and then the unresolved path is used. On success the buffer
  // is copied into the returned string before it goes out of scope.
  char buf[PATH_MAX];
  return realpath(testutil::exe().c_str(), buf) ? buf : testutil::exe();
}

// Whether the quantiser sub-tool is in the program yet (its help ends with status 0).
bool quantiser_built() { return testutil::run_qxm({"--run", "quant64", "-h"}).status == 0; }

}  // namespace

// expect_help looks for each text after the end of the one before, so the order of the entries is
// part of the test. Runs of blanks and newlines in the help are squeezed to one blank first, so a
// text that the help wraps over two lines is still written here with single blanks.
TEST(QxConvOptions, HelpTextsInTableOrder) {
  struct Case {
    std::string key, prog;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"qx9", "qx9conv",
       {"動画 → QX9SD 用 .QX9", "出力名 (拡張子は自動で .QX9。省略時は入力ファイルの名前を使う)",
        "--keep 作業フォルダを残す",
        "--layout LAYOUT 使う QX9SD.COM と同じビルドの qx9_layout.json "
        "(省略時はスクリプトと同じフォルダ、次に io0 フォルダを探す)",
        "--quant-args QUANT_ARGS quant64 への追加引数 (例: \"--dither bayer4\")"}},
      {"qx6", "qx6conv",
       {"動画 → QX6SD 用 .QX6 (R7316)",
        "出力名 (拡張子は自動で .QX6。省略時は入力ファイルの名前を使う)",
        "--keep 作業フォルダを残す",
        "--layout LAYOUT 使う QX6SD.COM と同じビルドの qx6_layout.json "
        "(省略時はスクリプトと同じフォルダ、次に lay6 フォルダ)",
        "--dither {none,bayer2,bayer4} ディザの種類 (既定 bayer2。none でディザなし)",
        "--dither-strength DITHER_STRENGTH ディザの強さ (既定 0.2)",
        "--quant-args QUANT_ARGS quant64 への追加引数 (例: \"--min-free 8\")"}},
  };
  for (const auto& c : cases) qxmfiles::expect_help(c.key, c.prog, c.texts);
  // Usage errors end with status 2, unlike the status 1 of a refused layout: a dither name outside
  // the choices, a strength that is not a number, an option that only qx6 has, and a missing
  // input.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"qx6", "in.mp4", "--dither", "bayer8"}, {"qx6", "in.mp4", "--dither-strength", "x"},
           {"qx9", "in.mp4", "--dither", "none"}, {"qx9"}}) {
    auto r = testutil::run_qxm(args);
    EXPECT_EQ(r.status, 2) << args.back() << r.err;
  }
}

// The input in.mp4 is never written here, so a case passes only if the layout or the --quant-args
// text is refused with its own message, not one about the input.
TEST(QxConvOptions, BadLayoutOrQuantArgsStopBeforeAnyStep) {
  const std::string dir = testutil::fresh_dir("qxconv_bad_layout");
  auto write = [&](const std::string& name, const std::string& json) {
    const std::string p = paths::join(dir, name);
    paths::write_file(p, json);
    return p;
  };
  // This path is only named, never written, to give the case of a layout that does not exist.
  const std::string missing = paths::join(dir, "none.json");
  const std::string no_bs = write("no_bs.json", "{\"frame_bytes\": 15360, \"pal_entries\": 80}");
  const std::string text_bs = write("text_bs.json", "{\"block_samples\": \"1310\", \"pal_entries\": 80}");
  const std::string zero_bs = write("zero_bs.json", "{\"block_samples\": 0, \"pal_entries\": 80}");
  const std::string big_bs = write("big_bs.json", "{\"block_samples\": 1e12, \"pal_entries\": 80}");
  const std::string over_bs = write("over_bs.json", "{\"block_samples\": 70000, \"pal_entries\": 80}");
  // Greater than zero but below one sample per block, as is the 0.5 of the next file, so a check
  // for a positive number would not be enough to refuse them.
  const std::string tiny_bs = write("tiny_bs.json", "{\"block_samples\": 1e-300, \"pal_entries\": 80}");
  const std::string half_bs = write("half_bs.json", "{\"block_samples\": 0.5, \"pal_entries\": 80}");
  // The value is passed as text because the message does not repeat the JSON spelling: 1e12 is
  // expected as 1000000000000.0, while 70000 stays without a fraction.
  const auto qx9_range = [](const std::string& path, const std::string& value) {
    return path + ": このレイアウトでは作れません: block_samples (" + value +
           ") は 1 以上 65535 以下にしてください (1 ブロックに 1 サンプル以上が要ります)\n";
  };
  // block_samples is valid in this file and the next, so pal_entries is the only thing left to
  // refuse.
  const std::string no_pal = write("no_pal.json", "{\"block_samples\": 1310}");
  const std::string text_pal = write("text_pal.json", "{\"block_samples\": 1310, \"pal_entries\": \"80\"}");
  struct Case {
    std::string key;
    std::vector<std::string> extra;
    std::string msg;  // the end of the error stream
  };
  const std::vector<Case> cases = {
      {"qx9", {"--layout", missing}, "qx9_layout.json が見つかりません: " + missing + "\n"},
      {"qx6", {"--layout", missing}, "qx6_layout.json が見つかりません: " + missing + "\n"},
      {"qx9", {"--layout", no_bs}, no_bs + ": block_samples がありません\n"},
      {"qx6", {"--layout", text_bs}, text_bs + ": このレイアウトでは作れません: block_samples が数ではありません\n"},
      {"qx9", {"--layout", zero_bs}, qx9_range(zero_bs, "0")},
      // The frame rate comes from block_samples: the packer's range, and a sample per block.
      {"qx9", {"--layout", big_bs}, qx9_range(big_bs, "1000000000000.0")},
      {"qx9", {"--layout", over_bs}, qx9_range(over_bs, "70000")},
      {"qx9", {"--layout", tiny_bs}, qx9_range(tiny_bs, "1e-300")},
      {"qx9", {"--layout", half_bs}, qx9_range(half_bs, "0.5")},
      {"qx6", {"--layout", over_bs}, over_bs + ": このレイアウトでは作れません: block_samples (70000) は 1〜65535 の整数にしてください\n"},
      {"qx6", {"--layout", tiny_bs}, tiny_bs + ": このレイアウトでは作れません: block_samples (1e-300) は 1〜65535 の整数にしてください\n"},
      {"qx6", {"--layout", no_pal}, no_pal + ": pal_entries がありません\n"},
      {"qx6", {"--layout", text_pal}, text_pal + ": pal_entries が 0 以上の整数ではありません\n"},
      {"qx6", {"--quant-args", "--min-free '8"},
       "--quant-args を分けられません (閉じていない引用符か、最後に \\ だけがあります): "
       "--min-free '8\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {c.key, paths::join(dir, "in.mp4"), "-o",
                                     paths::join(dir, "OUT")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = testutil::run_qxm(args);
    EXPECT_EQ(r.status, 1) << c.msg;
    // Only the end of the error stream is compared, so other text may come before the message.
    EXPECT_TRUE(ends_with(r.err, c.msg)) << r.err;
    // Neither the heading of step 1 nor the work folder may appear: the refusal has to come before
    // anything is written next to the output.
    EXPECT_EQ(r.out.find("[1/4]"), std::string::npos) << r.out;
    EXPECT_FALSE(paths::exists(paths::join(dir, "OUT_work")));
  }
}

TEST(QxConvOptions, LayoutThePackerWouldRefuseStopsBeforeStep1) {
  // The packer's layout checks run for the source's shape as soon as it is known, so a layout
  // that it cannot use ends the run before any frame: here `pixels` nested as deep as a layout
  // may be (named by its kind), and far deeper (refused before it is parsed).
  const std::string dir = testutil::fresh_dir("qxconv_deep_layout");
  const std::string clip = paths::join(dir, "in.mkv");
  // Here the input has to be a real clip, since the packer's checks need the shape of the source.
  // Half a second is enough because no frame is converted.
  qxmfiles::make_clip(clip, "testsrc2=size=160x120:rate=25", false, 0.5);
  struct Case {
    size_t depth;
    std::string msg;  // after the layout's path
  } cases[] = {
      {999, ": このレイアウトでは作れません: pixels が整数ではありません (配列)\n"},
      {100000, ": レイアウトファイルの入れ子が深すぎます (1000 段まで、"},
  };
  for (const auto& c : cases) {
    const std::string lay = paths::join(dir, "deep" + std::to_string(c.depth) + ".json");
    // Starting from the built-in layout leaves `pixels` as the only entry that can be refused.
    nlohmann::ordered_json l = layout_embed::LAYOUTS()["qx9"];
    l["pixels"] = "@deep@";
    std::string text = layout_embed::layout_text(l);
    // The 8 characters replaced are the placeholder with its two quotes, so the brackets become a
    // JSON array and not a string. With 999 of them inside the layout's own object the nesting is
    // 1000 levels, exactly the limit that the second message names.
    text.replace(text.find("\"@deep@\""), 8, std::string(c.depth, '[') + std::string(c.depth, ']'));
    paths::write_file(lay, text);
    auto r = testutil::run_qxm({"qx9", clip, "-o", paths::join(dir, "OUT"), "--layout", lay});
    EXPECT_EQ(r.status, 1);
    // A search is used instead of a comparison of the end, since the second message is given only
    // up to its comma.
    EXPECT_NE(r.err.find(lay + c.msg), std::string::npos) << r.err;
    // This word starts the line printed when a child command fails (see
    // QuantiserRejectingAnExtraArgumentFailsTheRun), so it must be absent when the converter
    // itself refuses the layout.
    EXPECT_EQ(r.err.find("失敗"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[1/4]"), std::string::npos) << r.out;
    EXPECT_FALSE(paths::exists(paths::join(dir, "OUT_work")));
  }
}

TEST(QxConvEndToEnd, Qx9WithSoundKeepsItsWorkFolder) {
  if (!quantiser_built()) GTEST_SKIP() << "the quantiser is not built into the program yet";
  const std::string dir = testutil::fresh_dir("qxconv_qx9");
  const std::string clip = paths::join(dir, "wide.mkv");
  qxmfiles::make_clip(clip, "testsrc2=size=320x180:rate=25", true, 1.0);
  const std::string base = paths::join(dir, "WIDE");
  // --keep leaves the work folder in place, which the file checks at the end of this test rely on.
  auto r = testutil::run_qxm({"qx9", clip, "-o", base, "--keep", "--no-normalize"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The work folder is named after the output without its extension: WIDE gives WIDE_work, with
  // the pictures and sound in img and the quantiser's results in q.
  const std::string work = base + "_work", q = work + "/q", exe = real_exe();
  EXPECT_TRUE(has_line(r.out, "[3/4] 減色 (quant64 --v9990-free)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  $ " + shell_join({exe, "--run", "quant64", work + "/img", q,
                                                    "--width", "144", "--height", "93",
                                                    "--v9990-free"})))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "[4/4] まとめ (qx9pack)"));
  // No --layout was given, so the packer reads the layout.json that the converter put in the work
  // folder. The wide source gets aspect B, and its sound adds --wav.
  EXPECT_TRUE(has_line(r.out, "  $ " + shell_join({exe, "--run", "qx9pack", "--layout",
                                                    work + "/layout.json", "--frames",
                                                    q + "/frames", "-o", base + ".QX9",
                                                    "--aspect", "B", "--wav",
                                                    work + "/img/img.wav"})))
      << r.out;
  EXPECT_TRUE(ends_with(r.out, "\n完成: " + base + ".QX9\n"));
  EXPECT_LT(r.out.find("[3/4]"), r.out.find("[4/4]"));
  const auto f = qxmfiles::read_all(base + ".QX9");
  EXPECT_GT(f.size(), 0u);
  // A movie is made of whole blocks of 15360 bytes, so a remainder would mean a cut or misaligned
  // file.
  EXPECT_EQ(f.size() % 15360, 0u);
  EXPECT_TRUE(paths::is_file(work + "/layout.json"));
  EXPECT_TRUE(paths::is_dir(q + "/frames"));
  EXPECT_TRUE(paths::is_file(work + "/img/img_00001.bmp"));
}

TEST(QxConvEndToEnd, Qx6SilentWithGivenLayoutRemovesItsWorkFolder) {
  if (!quantiser_built()) GTEST_SKIP() << "the quantiser is not built into the program yet";
  const std::string dir = testutil::fresh_dir("qxconv_qx6");
  const std::string clip = paths::join(dir, "tv.mkv");
  qxmfiles::make_clip(clip, "testsrc2=size=320x240:rate=25", false, 1.0);
  // A layout file of our own (the built-in one, in a path with a blank): the packer must get
  // this very path.
  const std::string base = paths::join(dir, "TV");
  const std::string layout = paths::join(dir, "qx6 layout.json");
  paths::write_file(layout, layout_embed::LAYOUTS()["qx6"].dump());

  // The strength is given as 1 but expected as 1.0 below: the converter passes on the number it
  // parsed, not the text that was typed.
  auto r = testutil::run_qxm({"qx6", clip, "-o", base, "--layout", layout, "--dither", "none",
                              "--dither-strength", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string work = base + "_work", q = work + "/q", exe = real_exe();
  // The same list serves the step heading and the command line, so both must show the options in
  // this order.
  const std::vector<std::string> qargs = {"--colors", "256", "--v9990-free", "--min-free", "16",
                                          "--max-change", "80", "--dither", "none",
                                          "--dither-strength", "1.0"};
  std::string step3 = "[3/4] 減色 (quant64";
  for (const auto& s : qargs) step3 += " " + s;
  EXPECT_TRUE(has_line(r.out, step3 + ")")) << r.out;
  std::vector<std::string> qcmd = {exe, "--run", "quant64", work + "/img", q,
                                   "--width", "124", "--height", "108"};
  qcmd.insert(qcmd.end(), qargs.begin(), qargs.end());
  EXPECT_TRUE(has_line(r.out, "  $ " + shell_join(qcmd))) << r.out;
  EXPECT_TRUE(has_line(r.out, "[4/4] まとめ (qx6pack)"));
  // No sound: no --wav for the packer.
  EXPECT_TRUE(has_line(r.out, "  $ " + shell_join({exe, "--run", "qx6pack", "--layout", layout,
                                                    "--frames", q + "/frames", "-o",
                                                    base + ".QX6", "--aspect", "A"})))
      << r.out;
  EXPECT_TRUE(ends_with(r.out, "\n完成: " + base + ".QX6\n"));
  // Without --keep a run that succeeds deletes its work folder; compare the failed run in the next
  // test, where it stays.
  EXPECT_FALSE(paths::exists(work));
  const auto f = qxmfiles::read_all(base + ".QX6");
  EXPECT_GT(f.size(), 0u);
  EXPECT_EQ(f.size() % 15360, 0u);
}

// Items that the quantiser takes but that find no frame fail the run at its step.
TEST(QxConvEndToEnd, QuantiserRejectingAnExtraArgumentFailsTheRun) {
  const std::string dir = testutil::fresh_dir("qxconv_bad_quant");
  const std::string clip = paths::join(dir, "tv.mkv");
  qxmfiles::make_clip(clip, "testsrc2=size=320x240:rate=25", false, 0.5);
  const std::string base = paths::join(dir, "BAD");
  // The value is one string that is split like a shell command line: the quotes keep "no such"
  // together as a single argument, and no picture has a name that fits it.
  auto r = testutil::run_qxm({"qx6", clip, "-o", base, "--quant-args", "--iters 3 --pattern 'no such'"});
  EXPECT_EQ(r.status, 1);
  const std::string exe = real_exe(), work = base + "_work";
  // The defaults of the QX6 quantiser, then the extra items, one of them holding a blank.
  EXPECT_TRUE(has_line(r.out, "[3/4] 減色 (quant64 --colors 256 --v9990-free --min-free 16 "
                              "--max-change 80 --dither bayer2 --dither-strength 0.2)"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "  $ " + shell_join({exe, "--run", "quant64", work + "/img",
                                                    work + "/q", "--width", "124", "--height",
                                                    "108", "--colors", "256", "--v9990-free",
                                                    "--min-free", "16", "--max-change", "80",
                                                    "--dither", "bayer2", "--dither-strength",
                                                    "0.2", "--iters", "3", "--pattern",
                                                    "no such"})))
      << r.out;
  // The failure line names the program itself, because the sub-tools are started as the same
  // executable with --run.
  EXPECT_TRUE(ends_with(r.err, "失敗: " + exe + "\n")) << r.err;
  EXPECT_EQ(r.out.find("[4/4]"), std::string::npos);
  // After a failure the work folder is kept even without --keep, and no movie is left under the
  // output name.
  EXPECT_TRUE(paths::is_dir(work));
  EXPECT_FALSE(paths::exists(base + ".QX6"));
}

TEST(QxConvEndToEnd, OutputNameBeginningWithDashStaysAPathForTheChildren) {
  const std::string dir = testutil::fresh_dir("qxconv_dash");
  qxmfiles::make_clip(paths::join(dir, "tv.mkv"), "testsrc2=size=320x240:rate=25", true, 0.5);
  // The run starts inside dir and uses relative names, so the output path really begins with a
  // dash. The = form is needed to hand such a value to --out.
  auto r = testutil::run_qxm({"qx6", "tv.mkv", "--out=-tv", "--no-normalize"}, dir);
  const std::string exe = real_exe();
  // The quantiser takes its folders as plain arguments, where a leading dash would read as an
  // option; the ./ in front prevents that. The packer's paths below are option values and use the
  // = form instead.
  EXPECT_TRUE(has_line(r.out, "  $ " + shell_join({exe, "--run", "quant64", "./-tv_work/img",
                                                    "./-tv_work/q", "--width", "124", "--height",
                                                    "108", "--colors", "256", "--v9990-free",
                                                    "--min-free", "16", "--max-change", "80",
                                                    "--dither", "bayer2", "--dither-strength",
                                                    "0.2"})))
      << r.out;
  // The command line above is printed even if the quantiser cannot run, so it is checked first;
  // what follows needs a finished run.
  if (!quantiser_built()) return;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The packer gets the converter's own paths, so that its summary names the file of "完成: ".
  EXPECT_TRUE(has_line(r.out, "  $ " + shell_join({exe, "--run", "qx6pack",
                                                    "--layout=-tv_work/layout.json",
                                                    "--frames=-tv_work/q/frames", "--out=-tv.QX6",
                                                    "--aspect", "A",
                                                    "--wav=-tv_work/img/img.wav"})))
      << r.out;
  // The newline in front makes sure that the packer's summary starts with the bare name, without a
  // ./ before it.
  EXPECT_NE(r.out.find("\n-tv.QX6: 4:3 124x108"), std::string::npos) << r.out;
  EXPECT_TRUE(has_line(r.out, "完成: -tv.QX6")) << r.out;
  EXPECT_TRUE(paths::is_file(paths::join(dir, "-tv.QX6")));
}
