// The decisions of the extraction without ffmpeg: shape, crop, letterbox, filter chain, paths.
#include <gtest/gtest.h>

#include "common/convlib.h"
#include "common/extract.h"
#include "common/extract_plan.h"
#include "conv_args.h"

using namespace convlib;

namespace {

// The list holds the arguments without a program name, so it begins with the input file unless an
// option or "--" comes first.
Args opts(const std::vector<std::string>& argv) { return conv_args(argv); }

// Sets just the size and the sample aspect ratio, square pixels by default. Tests about HDR or
// stream choice fill in further fields on the returned value.
ProbeResult src(long w, long h, mpq_class sar = 1) {
  ProbeResult p;
  p.w = w;
  p.h = h;
  p.sar = sar;
  return p;
}

// The quotient has to keep its fraction, since the chains below expect it printed as 11.984549.
const double FPS = PCM_HZ / BLOCK_SAMPLES;

// Joins the filters with commas, as ffmpeg writes a chain, so one string comparison checks both
// the filters and their order.
std::string chain(const PicturePlan& p) {
  std::string s;
  for (size_t i = 0; i < p.vf.size(); ++i) s += (i ? "," : "") + p.vf[i];
  return s;
}

}  // namespace

TEST(Even, NearestEvenOddGoesToMultipleOfFour) {
  // Halving, rounding with ties to even and doubling gives these values: 5 → 2.5 → 2 → 4, and 7 →
  // 3.5 → 4 → 8. The result has a floor of 2, which is why 0, 2/5 and 1 give 2 instead of 0.
  const std::pair<mpq_class, long> cases[] = {
      {1, 2}, {3, 4}, {5, 4}, {7, 8}, {9, 8}, {mpq_class(2, 5), 2}, {mpq_class(498, 5), 100},
      {0, 2}, {1421, 1420}, {mpq_class(12800, 9), 1422}};
  for (const auto& [v, want] : cases) EXPECT_EQ(even(v), want) << v;
}

TEST(Plan, ExampleTable) {
  struct Case {
    long w, h;
    std::vector<std::string> args;
    const char* vf;
    const char* line;  // the crop or black-bar line, "" for none
  };
  // Crop sizes come from the display ratio: 800 x 16/9 = 1422.2 becomes 1422, and 498 of 1920
  // columns lost is 26 %. Fit sizes count target pixels, which are not square: a 2.4 picture in
  // 144x93 gets 93 x (16/9) / 2.4 = 68.9, so 69 lines, and half of the 24 spare lines goes above
  // it. An odd remainder leaves the smaller half on top: 108 - 81 = 27 gives an offset of 13. The
  // 4:3 tolerance is a factor of 1.005 either way with both ends included, so it needs exact
  // fractions.
  const Case cases[] = {
      {1920, 1080, {}, "fps=11.984549,scale=144:93:flags=lanczos,setsar=1", ""},
      {1920, 1080, {"--wide", "fit"}, "fps=11.984549,scale=144:93:flags=lanczos,setsar=1", ""},
      {1920, 800, {}, "fps=11.984549,crop=1422:800,scale=144:93:flags=lanczos,setsar=1",
       "  左右をカット: 幅 1920 → 1422 (26% カット)"},
      {1920, 800, {"--wide", "fit"},
       "fps=11.984549,scale=144:69:flags=lanczos,pad=144:93:0:12:black,setsar=1",
       "  上下に黒帯: 映像の高さ 69/93"},
      {1440, 1080, {"--aspect", "B"},
       "fps=11.984549,crop=1440:810,scale=144:93:flags=lanczos,setsar=1",
       "  上下をカット: 高さ 1080 → 810 (25% カット)"},
      {1440, 1080, {"--aspect", "B", "--wide", "fit"},
       "fps=11.984549,scale=108:93:flags=lanczos,pad=144:93:18:0:black,setsar=1",
       "  左右に黒帯: 映像の幅 108/144"},
      {1920, 1080, {"--aspect", "A", "--wide", "fit"},
       "fps=11.984549,scale=124:81:flags=lanczos,pad=124:108:0:13:black,setsar=1",
       "  上下に黒帯: 映像の高さ 81/108"},
      // A 3:2 source gets shape A and is cut at the sides.
      {1620, 1080, {}, "fps=11.984549,crop=1440:1080,scale=124:108:flags=lanczos,setsar=1",
       "  左右をカット: 幅 1620 → 1440 (11% カット)"},
      // 1.34 lies inside the tolerance of 4:3; 1.3401 does not.
      {134, 100, {}, "fps=11.984549,scale=124:108:flags=lanczos,setsar=1", ""},
      {13401, 10000, {}, "fps=11.984549,crop=13334:10000,scale=124:108:flags=lanczos,setsar=1",
       "  左右をカット: 幅 13401 → 13334 (0% カット)"},
      // The taller end of the tolerance (800/603) is inside too.
      {800, 603, {}, "fps=11.984549,scale=124:108:flags=lanczos,setsar=1", ""},
      // Denoise comes right before the scaling in crop mode, first in fit mode.
      {1920, 800, {"--denoise", "--scale-flags", "area"},
       "fps=11.984549,crop=1422:800,hqdn3d,scale=144:93:flags=area,setsar=1",
       "  左右をカット: 幅 1920 → 1422 (26% カット)"},
      {1920, 800, {"--denoise", "--wide", "fit"},
       "fps=11.984549,hqdn3d,scale=144:69:flags=lanczos,pad=144:93:0:12:black,setsar=1",
       "  上下に黒帯: 映像の高さ 69/93"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"in.mp4"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PicturePlan p = plan_picture(opts(argv), src(c.w, c.h), std::nullopt, FPS);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + chain(p));
    EXPECT_EQ(chain(p), c.vf);
    // The source line comes first and a crop or black-bar line may follow. ASSERT stops the test
    // here on a wrong count, before lines[1] is read out of range.
    ASSERT_EQ(p.lines.size(), *c.line ? 2u : 1u);
    if (*c.line) {
      EXPECT_EQ(p.lines[1], c.line);
    }
  }
}

TEST(Plan, SourceLineAndShapeKey) {
  struct Case {
    long w, h;
    mpq_class sar;
    const char* asp;
    const char* line;
  };
  // The display ratio is w x sar / h, so 720 x 8/9 / 480 gives 4:3 while 32/27 on the same frame
  // gives 16:9. The last two rows pin the switch between the shapes above 1.54 and no higher than
  // 1.55, which excludes the arithmetic mean of the two ratios (1.556) as well as the geometric
  // one (1.5396).
  const Case cases[] = {
      {1920, 1080, 1, "B", "元映像: 1920x1080 SAR 1 → 表示縦横比 1.778  ⇒  16:9 144x93"},
      {720, 480, mpq_class(8, 9), "A", "元映像: 720x480 SAR 8/9 → 表示縦横比 1.333  ⇒  4:3 124x108"},
      {720, 480, mpq_class(32, 27), "B",
       "元映像: 720x480 SAR 32/27 → 表示縦横比 1.778  ⇒  16:9 144x93"},
      {155, 100, 1, "B", "元映像: 155x100 SAR 1 → 表示縦横比 1.550  ⇒  16:9 144x93"},
      {154, 100, 1, "A", "元映像: 154x100 SAR 1 → 表示縦横比 1.540  ⇒  4:3 124x108"},
  };
  for (const auto& c : cases) {
    PicturePlan p = plan_picture(opts({"in.mp4"}), src(c.w, c.h, c.sar), std::nullopt, FPS);
    EXPECT_EQ(p.asp, c.asp);
    ASSERT_FALSE(p.lines.empty());
    EXPECT_EQ(p.lines[0], c.line);
  }
  // Exactly 4/3 and 16/9 need no crop.
  EXPECT_EQ(chain(plan_picture(opts({"in"}), src(720, 480, mpq_class(8, 9)), {}, FPS)),
            "fps=11.984549,scale=124:108:flags=lanczos,setsar=1");
  EXPECT_EQ(plan_picture(opts({"in"}), src(720, 480, mpq_class(32, 27)), {}, FPS).W, 144);
  // A forced key wins over the ratio; the frame rate is printed with six decimals.
  PicturePlan f = plan_picture(opts({"in", "--aspect", "A"}), src(1920, 1080), {}, 12.0);
  EXPECT_EQ(f.asp, "A");
  EXPECT_EQ(f.vf[0], "fps=12.000000");
}

TEST(Plan, HalvesOfTheCropSizeGoToAMultipleOfFour) {
  // ch x 16/9 / sar is exactly 1421 here.
  PicturePlan p =
      plan_picture(opts({"in"}), src(1920, 800, mpq_class(12800, 12789)), std::nullopt, FPS);
  // The crop width counts source pixels, hence the division by the SAR. Half of 1421 is 710.5, a
  // tie that goes to 710 and so to 1420. An SAR rounded to a double could miss the tie. Index 1 is
  // the crop because fps comes first.
  EXPECT_EQ(p.vf[1], "crop=1420:800");
}

TEST(Plan, AutocropAndTheBorderNotice) {
  const CropRect band{1920, 800, 0, 140};
  PicturePlan a = plan_picture(opts({"in", "--autocrop"}), src(1920, 1080), band, FPS);
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(a.lines[0], "黒帯を検出: 1920x1080 → 1920x800+0+140");
  // The size shown is still that of the full frame, but the ratio is the band's, 1920 / 800 = 2.4,
  // and the shape follows from it.
  EXPECT_EQ(a.lines[1], "元映像: 1920x1080 SAR 1 → 表示縦横比 2.400  ⇒  16:9 144x93");
  // Two crops in this order: the first removes the border at a given offset, the second cuts the
  // remaining picture to the shape. The second has no offset, so ffmpeg centres it.
  EXPECT_EQ(chain(a),
            "fps=11.984549,crop=1920:800:0:140,crop=1422:800,scale=144:93:flags=lanczos,setsar=1");

  // Without --autocrop only a notice, and the chain is that of the full frame.
  PicturePlan n = plan_picture(opts({"in"}), src(1920, 1080), band, FPS);
  ASSERT_EQ(n.lines.size(), 2u);
  EXPECT_EQ(n.lines[0],
            "※ 黒帯らしきものがあります (1920x1080 のうち映像は 1920x800, 縦横比 2.400)。"
            "--autocrop を付けると除きます");
  EXPECT_EQ(chain(n), "fps=11.984549,scale=144:93:flags=lanczos,setsar=1");

  // The notice needs more than 3 % missing on a side; the rectangle of the whole frame, or a
  // rectangle that cannot be a picture (no area, outside the frame), changes nothing.
  struct Case {
    CropRect c;
    bool notice, applied;
  };
  // On the 1000x750 frame a width of 970 loses exactly 3 % and stays silent, while 969 is
  // reported. For the height the limit is 727.5, between 728 and 727. Autocrop has no such
  // threshold: it applies the 970 and 728 rectangles too. The last two rows reach outside the
  // frame, 100 + 700 > 750 and 1 + 1000 > 1000.
  const Case cases[] = {{{970, 750, 0, 0}, false, true},    {{969, 750, 0, 0}, true, true},
                        {{1000, 728, 0, 0}, false, true},   {{1000, 727, 0, 11}, true, true},
                        {{1000, 750, 0, 0}, false, false},  {{1000, 0, 0, 0}, false, false},
                        {{0, 750, 0, 0}, false, false},     {{1000, 700, 0, 100}, false, false},
                        {{1000, 700, 1, 0}, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.c.w) + "x" + std::to_string(k.c.h));
    PicturePlan n = plan_picture(opts({"in"}), src(1000, 750), k.c, FPS);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(n.lines[0].rfind("※ 黒帯らしきもの", 0) == 0, k.notice);
    PicturePlan q = plan_picture(opts({"in", "--autocrop"}), src(1000, 750), k.c, FPS);
    EXPECT_EQ(q.lines[0].rfind("黒帯を検出: ", 0) == 0, k.applied);
    // cw and ch are the picture size after the border is removed but before the cut to the target
    // shape. A 970x750 band keeps its 750 lines here even though the shape crop shortens it later.
    EXPECT_EQ(q.cw, k.applied ? k.c.w : 1000);
    EXPECT_EQ(q.ch, k.applied ? k.c.h : 750);
  }
}

TEST(Plan, OutputAndWorkPaths) {
  struct Case {
    std::vector<std::string> argv;
    const char* ext;
    const char* out;
    const char* work;
    bool fits;
  };
  // The last suffix of the name is replaced, whatever it was, so a.b.c keeps a.b; a leading dot as
  // in .movie does not start a suffix. An empty -o or --work counts as not given. Without -o the
  // output goes beside the input, and without --work the work directory is the output path minus
  // its extension plus _work.
  const Case cases[] = {
      {{"in.mp4", "-o", "out/MOVIE"}, "QXM", "out/MOVIE.QXM", "out/MOVIE_work", true},
      {{"in.mp4", "-o", "MOVIE.QXM"}, "QXM", "MOVIE.QXM", "MOVIE_work", true},
      {{"in.mp4", "-o", "my.movie"}, "QXM", "my.QXM", "my_work", true},
      {{"clips/Long Name.mp4"}, "QXM", "clips/Long Name.QXM", "clips/Long Name_work", false},
      {{"in.mp4", "-o", "a.b.c"}, "QX9", "a.b.QX9", "a.b_work", false},
      {{"in.mp4", "-o", ""}, "QX6", "in.QX6", "in_work", true},
      {{"in.mp4", "--work", ""}, "QXM", "in.QXM", "in_work", true},
      {{"in.mp4", "--work", "w/here"}, "QXM", "in.QXM", "w/here", true},
      {{"dir.d/.movie"}, "QXM", "dir.d/.movie.QXM", "dir.d/.movie_work", false},
      {{"動画.mp4"}, "QXM", "動画.QXM", "動画_work", false},
  };
  for (const auto& c : cases) {
    OutputPaths p = plan_paths(opts(c.argv), c.ext);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.work, c.work);
    EXPECT_EQ(p.img, std::string(c.work) + "/img");
    // The check takes the bare name without directory or extension, so out/MOVIE fits. The stem
    // a.b does not, because a dot is left in it.
    EXPECT_EQ(fits_8_3(p.name), c.fits) << p.name;
  }
}

TEST(Plan, EightThreeNames) {
  // Two of these names are exactly eight characters long and cover the permitted punctuation.
  // Lower case is accepted.
  for (const char* ok : {"MOVIE", "A_B-C", "{X}", "12345678", "$#&@!%'(", ")^~{}-_a"})
    EXPECT_TRUE(fits_8_3(ok)) << ok;
  // MOVIE123X fails by length alone, with nine characters. The empty name is refused as well.
  for (const char* bad : {"MOVIE123X", "動画", "ムービー", "a.b", "", "a b", "a/b", "a\\b", "a*"})
    EXPECT_FALSE(fits_8_3(bad)) << bad;
  EXPECT_EQ(name_warning("a.b", "QX9"),
            "※ 出力名 a.b.QX9 は MSX-DOS の 8.3 形式に合いません (半角英数 8 文字以内)。"
            "-o で名前を指定するか、コピーするときに付け直してください");
}

TEST(Plan, SourceSelection) {
  EXPECT_TRUE(plan_tsel(opts({"in"})).empty());
  // A time of 0 is a given value and still yields the option, unlike an absent one. The same holds
  // for -t 0 below.
  EXPECT_EQ(plan_tsel(opts({"in", "--ss", "0"})), (std::vector<std::string>{"-ss", "0.0"}));
  EXPECT_EQ(plan_tsel(opts({"in", "--ss", "0.00001"})), (std::vector<std::string>{"-ss", "0.00001"}));
  // The -t stands after -i, where ffmpeg applies it to the output instead of the input.
  EXPECT_EQ(plan_tsel_in(opts({"in", "-t", "12"})),
            (std::vector<std::string>{"-i", "in", "-t", "12.0"}));
  EXPECT_EQ(plan_tsel_in(opts({"in", "-t", "0"})),
            (std::vector<std::string>{"-i", "in", "-t", "0.0"}));
  // "--" lets the parser accept a file name with a leading dash. The added ./ keeps that name from
  // looking like an option on ffmpeg's command line.
  EXPECT_EQ(plan_tsel_in(opts({"--", "-in.mp4"})), (std::vector<std::string>{"-i", "./-in.mp4"}));
}

TEST(Plan, TimesForFfmpegArePlainDecimals) {
  // No exponent may appear, however small or large the value, and at least one digit follows the
  // point. Fixed precision would not do: six decimals turn 1.5e-7 into 0.000000. The digits are
  // also no more than needed, so 0.1 stays 0.1.
  const std::pair<double, const char*> cases[] = {
      {0, "0.0"},          {12, "12.0"},       {0.5, "0.5"},           {20.25, "20.25"},
      {0.00001, "0.00001"}, {1.5e-7, "0.00000015"}, {1e16, "10000000000000000.0"},
      {123456.789, "123456.789"}, {0.1, "0.1"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(time_text(v), want) << v;
}

// A picture that cannot give the target shape is refused; one that can, however odd, is not.
TEST(Plan, DegenerateSizes) {
  // Cropping fails when the even size, at least 2, exceeds what the source has: 1x1 needs 0.75
  // lines for 4:3, which becomes 2. Fitting fails when the scaled side rounds to 0: 93 x (16/9) /
  // 330 = 0.501 still gives one line, but / 331 = 0.4995 gives none.
  const struct {
    long w, h;
    mpq_class sar;
    std::vector<std::string> args;
    const char* problem;  // "" when the plan is fine
  } cases[] = {
      {1, 1, 1, {}, "映像が小さすぎます (1x1)。4:3 の 124x108 に切り出せません"},
      {1, 1, 4, {}, "映像が小さすぎます (1x1)。16:9 の 144x93 に切り出せません"},
      {1, 1, 1, {"--wide", "fit"}, ""},
      {3, 1, 1, {}, ""},  // cut to 2x1
      {2, 3, 1, {}, ""},  // cut to 2x2
      {1, 3, 1, {}, ""},  // cut to 1x2
      {100000, 100, 1, {"--wide", "fit"},
       "映像が細長すぎます (100000x100)。16:9 の 144x93 に収めると映像の高さが 0 になります"},
      {100000, 100, 1, {}, ""},
      {100, 100000, 1, {"--wide", "fit"},
       "映像が細長すぎます (100x100000)。4:3 の 124x108 に収めると映像の幅が 0 になります"},
      // The last sizes that keep one line: the ratio just under 2 x 93 x 16/9.
      {330, 1, 1, {"--wide", "fit"}, ""},
      {331, 1, 1, {"--wide", "fit"},
       "映像が細長すぎます (331x1)。16:9 の 144x93 に収めると映像の高さが 0 になります"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"in"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PicturePlan p = plan_picture(opts(argv), src(c.w, c.h, c.sar), std::nullopt, FPS);
    EXPECT_EQ(p.problem, c.problem) << c.w << "x" << c.h;
    if (!*c.problem) {
      for (const auto& f : p.vf) {
        // A zero height or width must not reach the scale filter: ffmpeg takes 0 as "use the input
        // size", so it would give a wrongly sized picture instead of an error.
        EXPECT_EQ(f.find(":0:flags"), std::string::npos) << chain(p);
        EXPECT_EQ(f.find("scale=0:"), std::string::npos) << chain(p);
      }
    }
  }
}

TEST(Plan, HdrSourcesAreTurnedIntoSdrBeforeTheRest) {
  ProbeResult pq = src(1920, 1080);
  pq.transfer = "smpte2084";
  pq.primaries = "bt2020";
  pq.matrix = "bt2020nc";
  pq.range = "tv";
  const std::string tail =
      ":t=linear:npl=100:p=bt709,format=gbrpf32le,tonemap=tonemap=mobius:param=0.9,"
      "zscale=tin=linear:t=bt709,format=gbrp";
  EXPECT_EQ(chain(plan_picture(opts({"in", "--autocrop"}), pq, CropRect{1920, 800, 0, 140}, FPS)),
            "fps=11.984549,zscale=tin=smpte2084:pin=bt2020:min=bt2020nc:rin=tv" + tail +
                ",scale=min(1920\\,round(1080*dar)):min(1080\\,round(1920/dar)),"
                "pad=1920:1080:-1:-1,crop=1920:800:0:140,crop=1422:800,scale=144:93:flags=lanczos,"
                "setsar=1");
  // HLG, and a description that zscale does not know or that is missing.
  ProbeResult hlg = src(1920, 1080);
  hlg.transfer = "arib-std-b67";
  hlg.matrix = "smpte240m";
  hlg.range = "pc";
  EXPECT_EQ(hdr_to_sdr(hlg).at(0),
            "zscale=tin=arib-std-b67:pin=bt2020:min=bt2020nc:rin=pc:t=linear:npl=100:p=bt709");
  // SDR sources keep their chain.
  for (const char* t : {"", "bt709", "smpte170m", "unknown", "arib-std-b67x"}) {
    ProbeResult sdr = src(1920, 1080);
    sdr.transfer = t;
    EXPECT_TRUE(hdr_to_sdr(sdr).empty()) << t;
    EXPECT_EQ(chain(plan_picture(opts({"in"}), sdr, std::nullopt, FPS)),
              "fps=11.984549,scale=144:93:flags=lanczos,setsar=1");
  }
}

TEST(Plan, StreamChoiceAndSoundAlignment) {
  ProbeResult one = src(64, 36);
  one.stream = 0;
  EXPECT_TRUE(plan_pick(one).empty());
  ProbeResult two = one;
  two.stream = 3;
  two.several = true;
  EXPECT_EQ(plan_pick(two), (std::vector<std::string>{"-map", "0:3"}));
  // The mix pass maps the probed sound stream; no stream, no pass.
  EXPECT_TRUE(plan_sound_mix(one).empty());
  two.sound = 5;
  two.sound_rate = 44100;
  EXPECT_EQ(plan_sound_mix(two),
            (std::vector<std::string>{"-map", "0:5", "-af",
                                      "aresample=ochl=mono:osr=44100:osf=flt:rematrix_maxval=1:"
                                      "async=1:min_hard_comp=0.04",
                                      "-c:a", "pcm_f32le", "-map_metadata", "-1",
                                      "-map_chapters", "-1", "-f", "nut"}));
  two.sound_rate = 0;
  EXPECT_EQ(plan_sound_mix(two).at(3),
            "aresample=ochl=mono:osr=48000:osf=flt:rematrix_maxval=1:async=1:min_hard_comp=0.04");
  EXPECT_EQ(plan_sound_filter({}), (std::vector<std::string>{"-af", "aresample=first_pts=0"}));
  EXPECT_EQ(plan_sound_filter({"-af", "loudnorm=I=-16.0:print_format=json"}),
            (std::vector<std::string>{"-af",
                                      "loudnorm=I=-16.0:print_format=json,aresample=first_pts=0"}));
}

// The last picture is held until the sound ends only where the selected sound outlasts the
// picture by more than a second, and the hold stands first in the chain.
TEST(Plan, PictureThatEndsWellBeforeItsSoundIsHeld) {
  const struct {
    double picture_end, sound_end, start;
    std::vector<std::string> args;
    std::string hold;  // the filter, or "" for none
  } cases[] = {
      {0.04, 30.0, 0, {}, "tpad=stop_mode=clone:stop_duration=29.96"},
      {1.0, 5.0, 0, {}, "tpad=stop_mode=clone:stop_duration=4.0"},
      {60.0, 60.139, 0, {}, ""},   // a little more sound than picture
      {10.0, 11.0, 0, {}, ""},     // exactly one second
      {10.0, 30.0, 0, {"--ss", "2", "-t", "8.5"}, ""},  // the selection ends 0.5 s after it
      {10.0, 30.0, 0, {"--ss", "2", "-t", "10"}, "tpad=stop_mode=clone:stop_duration=2.0"},
      {10.0, 30.0, 0, {"--ss", "12"}, ""},  // the picture ends before the selection starts
      {11.4, 16.4, 1.4, {"--ss", "5"}, "tpad=stop_mode=clone:stop_duration=5.0"},
      {11.4, 16.4, 1.4, {"-t", "10.5"}, ""},  // -t counts from the container's start
  };
  for (const auto& c : cases) {
    ProbeResult p = src(64, 48);
    p.sound = 1;
    p.picture_end = c.picture_end;
    p.sound_end = c.sound_end;
    p.start = c.start;
    std::vector<std::string> argv = {"in.mp4"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> hold = plan_hold(opts(argv), p);
    EXPECT_EQ(hold.empty() ? "" : hold.at(0), c.hold) << c.picture_end << " " << c.sound_end;
    const PicturePlan plan = plan_picture(opts(argv), p, std::nullopt, FPS);
    EXPECT_EQ(plan.vf.at(0), c.hold.empty() ? "fps=11.984549" : c.hold);
  }
  // No sound, or an end not known: nothing is held.
  ProbeResult p = src(64, 48);
  p.picture_end = 0.04;
  p.sound_end = 30.0;
  EXPECT_TRUE(plan_hold(opts({"in.mp4"}), p).empty());
  p.sound = 1;
  p.picture_end.reset();
  EXPECT_TRUE(plan_hold(opts({"in.mp4"}), p).empty());
}

// The reason shown for a sound that ffmpeg cannot decode: one line, whatever the source put
// into ffmpeg's text.
TEST(SoundReason, FirstErrorLineWithoutContextOrControlCharacters) {
  const auto reason = [](const std::string& err, int status = 1) {
    Captured c;
    c.started = true;
    c.status = status;
    c.err = err;
    return ffmpeg_reason(c);
  };
  EXPECT_EQ(reason("Decoder (codec none) not found for input stream #0:1\n"),
            "Decoder (codec none) not found for input stream #0:1");
  EXPECT_EQ(reason("\n[sonic @ 0x55d0c1e2a4c0] The decoder 'sonic' is experimental\n"
                   "    Last message repeated 1 times\n"),
            "The decoder 'sonic' is experimental");
  EXPECT_EQ(reason("[in] odd\x1b[2J\x7f\xc2\x9b" "31m name \xc2\xa0\xe2\x80\x94 end\rnext"),
            "[in] odd?[2J??31m name \xc2\xa0\xe2\x80\x94 end");
  EXPECT_EQ(reason("", 69), "終了コード 69");
  EXPECT_EQ(ffmpeg_reason(Captured{}), "ffmpeg を起動できません");
}

TEST(Plan, PercentIsEscapedForThePattern) {
  EXPECT_EQ(escape_percent("out/100%_work/img"), "out/100%%_work/img");
  // Each percent sign is doubled without looking for pairs that are already escaped, so a path
  // must go through this once and no more.
  EXPECT_EQ(escape_percent("%%d"), "%%%%d");
  EXPECT_EQ(escape_percent("plain"), "plain");
}

TEST(Plan, ExactFractionsBecomeTheNearestDouble) {
  EXPECT_EQ(to_double(mpq_class(1, 10)), 0.1);  // truncation would give the double below
  EXPECT_EQ(to_double(mpq_class(-1, 10)), -0.1);
  // IEEE division of two exact integers is itself correctly rounded, which makes the plain
  // quotient a valid exact reference.
  EXPECT_EQ(to_double(mpq_class(16, 9)), 16.0 / 9.0);
  EXPECT_EQ(to_double(mpq_class(0)), 0.0);
  // Exactly halfway between 1 and the next double: ties go to the even mantissa (1.0).
  mpq_class half_ulp = mpq_class(1) + mpq_class(1, mpz_class(1) << 53);
  EXPECT_EQ(to_double(half_ulp), 1.0);
  // Ties go to the even integer on both sides of zero: 2.5 → 2, 3.5 → 4, -2.5 → -2. Adding a half
  // and truncating would give 3 for the first.
  EXPECT_EQ(nearest(mpq_class(5, 2)), 2);
  EXPECT_EQ(nearest(mpq_class(7, 2)), 4);
  EXPECT_EQ(nearest(mpq_class(-5, 2)), -2);
  EXPECT_EQ(nearest(mpq_class(62, 9)), 7);
}

// Every frame is first brought to the probed size with its own display shape, for a source
// whose picture changes size mid-stream; formats and sizes whose frames would not pass those
// filters unchanged keep the chain without them.
TEST(Plan, FramesAreFittedToTheProbedSizeFirst) {
  const std::string plain = "fps=11.984549,scale=";
  const struct {
    long w, h;
    mpq_class sar;
    const char* fmt;
    std::string head;
  } cases[] = {
      {640, 360, 1, "yuv420p",
       "fps=11.984549,scale=min(640\\,round(360*dar)):min(360\\,round(640/dar)),pad=640:360:-1:-1,"
       "scale=144:93:"},
      {720, 480, mpq_class(8, 9), "yuv420p10le",
       "fps=11.984549,scale=min(720\\,round(480*dar*9/8)):min(480\\,round(720*8/9/dar)),"
       "pad=720:480:-1:-1,scale=124:108:"},
      {853, 481, 1, "yuv444p", "fps=11.984549,scale=min(853\\,round(481*dar)):min(481\\,round("},
      {853, 481, 1, "rgb24", "fps=11.984549,scale=min(853\\,round(481*dar)):min(481\\,round("},
      {1280, 720, 1, "nv12", "fps=11.984549,scale=min(1280\\,round(720*dar)):min(720\\,"},
      {853, 480, 1, "yuv420p", plain + "144:93:"},  // an odd width of a subsampled picture
      {722, 480, mpq_class(8, 9), "yuv411p", plain + "124:108:"},
      {640, 360, 1, "pal8", plain + "144:93:"},
      {640, 360, 1, "rgb48le", plain + "144:93:"},
      {640, 360, 1, "grayf32le", plain + "144:93:"},
      {640, 360, 1, "", plain + "144:93:"},
  };
  for (const auto& c : cases) {
    ProbeResult p = src(c.w, c.h, c.sar);
    p.pix_fmt = c.fmt;
    const std::string got = chain(plan_picture(opts({"in"}), p, std::nullopt, FPS));
    EXPECT_EQ(got.substr(0, c.head.size()), c.head) << c.fmt << " " << c.w;
  }
}
