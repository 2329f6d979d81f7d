// The free-palette mode of quant64 run through the built program: progress lines, slot
// matching seen in the written palettes, hysteresis, the dither pass and its workers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/numtext.h"
#include "common/paths.h"
#include "common/quant64/colour.h"
#include "common/quant64/free_mode.h"
#include "test_util.h"

using namespace quant64;
using testutil::run_prog;
using testutil::run_qxm;

namespace {

// One decoded frame file. The position in codes is the slot number, so the same position can be
// compared from frame to frame.
struct Frame {
  std::string idx;             // index bytes
  std::vector<int64_t> codes;  // palette
};

struct Row {
  long long n;
  int cut;
  long long changed;
  // Kept as the text found in the file; shown() brings them to the form of the progress lines.
  std::string de_pal, de_yjk;
};

// What one run left on disk, with frames and rows both indexed by frame number. Either can be
// shorter than asked for after a failed check, so tests assert the size before indexing.
struct Output {
  std::vector<Frame> frames;
  std::vector<Row> rows;
};

// A failed read is recorded as a test failure, and the caller goes on with an empty string.
std::string slurp(const std::string& p) {
  std::string s;
  EXPECT_TRUE(paths::read_file(p, &s)) << p;
  return s;
}

// Files count from 0 with six digits, so n = 4 gives frames/000004.bin, while the source pictures
// count from 1.
std::string frame_path(const std::string& out, size_t n, const char* ext = ".bin") {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu%s", n, ext);
  return paths::join(paths::join(out, "frames"), name);
}

// Reads back the frames folder of a run of `count` frames of w × h with k entries.
Output read_output(const std::string& out, size_t count, int w, int h, int k) {
  Output o;
  for (size_t n = 0; n < count; ++n) {
    const std::string data = slurp(frame_path(out, n));
    EXPECT_EQ(data.size(), static_cast<size_t>(w * h + 3 * k)) << n;
    // EXPECT only records the failure, so this return is what keeps the palette loop from reading
    // past the end. A 40 x 24 frame with 16 entries needs 960 + 48 = 1008 bytes.
    if (data.size() != static_cast<size_t>(w * h + 3 * k)) return o;
    Frame f;
    f.idx = data.substr(0, w * h);
    for (int e = 0; e < k; ++e) {
      const auto* p = reinterpret_cast<const uint8_t*>(&data[w * h + 3 * e]);
      EXPECT_TRUE(p[0] < 32 && p[1] < 32 && p[2] < 32);
      f.codes.push_back(rgb5_to_code(p[0], p[1], p[2]));
    }
    // Read as unsigned char because plain char may be signed, and an index of 128 or more would
    // then be negative and pass as less than k.
    for (unsigned char v : f.idx) EXPECT_LT(v, k);
    o.frames.push_back(f);
  }
  // The file after the last one must not exist, which catches a run that writes too many frames.
  EXPECT_FALSE(paths::exists(frame_path(out, count)));
  const std::string csv = slurp(paths::join(out, "stats.csv"));
  const std::string head = "frame,scene_cut,pal_changed,dE_pal,dE_yjk\r\n";
  EXPECT_EQ(csv.substr(0, head.size()), head);
  size_t pos = head.size();
  while (pos < csv.size()) {
    const size_t end = csv.find("\r\n", pos);
    // A last line without its CRLF is dropped here, and the row count below then reports it.
    if (end == std::string::npos) break;
    const std::string line = csv.substr(pos, end - pos);
    pos = end + 2;
    Row r;
    char pal[32], yjk[32];
    // The sets accept only digits and dots, so a minus sign or nan leaves fewer than five fields.
    // The limit of 31 leaves room for the terminator.
    EXPECT_EQ(std::sscanf(line.c_str(), "%lld,%d,%lld,%31[0-9.],%31[0-9.]", &r.n, &r.cut,
                          &r.changed, pal, yjk),
              5)
        << line;
    r.de_pal = pal;
    r.de_yjk = yjk;
    o.rows.push_back(r);
  }
  EXPECT_EQ(o.rows.size(), count);
  for (size_t n = 0; n < o.rows.size(); ++n) EXPECT_EQ(o.rows[n].n, static_cast<long long>(n));
  EXPECT_EQ(slurp(paths::join(out, "size.txt")),
            std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(k) + "\r\n");
  return o;
}

std::string shown(const std::string& de) { return fixed(std::strtod(de.c_str(), nullptr), 2); }
std::string pad3(long long v) {
  // Right-aligns to three places, so 16 becomes " 16". Longer numbers stay whole; the test on the
  // size keeps the unsigned subtraction from wrapping round.
  std::string s = std::to_string(v);
  return std::string(s.size() < 3 ? 3 - s.size() : 0, ' ') + s;
}
// True for the first frame, every fiftieth after it and the last: a run of 60 reports 1, 51 and
// 60, a run of 7 reports 1 and 7.
bool progress_at(size_t n, size_t total) { return n % 50 == 0 || n + 1 == total; }

// Builds the whole expected standard output from stats.csv, so comparing the two also proves that
// the printed and written figures agree.
std::string plain_lines(const Output& o) {
  std::string s;
  const size_t t = o.rows.size();
  for (size_t n = 0; n < t; ++n)
    if (progress_at(n, t))
      s += std::to_string(n + 1) + "/" + std::to_string(t) + "  cut=" +
           std::to_string(o.rows[n].cut) + "  changed=" + pad3(o.rows[n].changed) +
           "  dEpal=" + shown(o.rows[n].de_pal) + "  dEyjk=" + shown(o.rows[n].de_yjk) + "\n";
  return s;
}

// The same for a run with dithering: all palette lines, the worker line, then the dither lines in
// frame order. The dE values appear only in the second part because they depend on the dithered
// pixels.
std::string dither_lines(const Output& o, long long workers) {
  std::string s;
  const size_t t = o.rows.size();
  for (size_t n = 0; n < t; ++n)
    if (progress_at(n, t))
      s += "[palette] " + std::to_string(n + 1) + "/" + std::to_string(t) +
           "  cut=" + std::to_string(o.rows[n].cut) + "  changed=" + pad3(o.rows[n].changed) + "\n";
  s += "[dither] " + std::to_string(t) + " frames, " + std::to_string(workers) + " process(es)\n";
  for (size_t n = 0; n < t; ++n)
    if (progress_at(n, t))
      s += "[dither] " + std::to_string(n + 1) + "/" + std::to_string(t) +
           "  dEpal=" + shown(o.rows[n].de_pal) + "  dEyjk=" + shown(o.rows[n].de_yjk) + "\n";
  return s;
}

// Every file of the two output folders, byte for byte.
void expect_same_folders(const std::string& a, const std::string& b) {
  // diff -r also reports files present in only one folder, and its output becomes the failure
  // message.
  const testutil::Result r = run_prog({"diff", "-r", a, b});
  EXPECT_EQ(r.status, 0) << r.out;
}

// Every test works in a folder of its own (CTest runs them in parallel processes) and makes
// the frames it needs there: "short" has 7 frames of 40 × 24 with a scene cut at frame 4;
// "long" has 60 frames of 24 × 16 with a cut at frame 30.
class FreeModeRun : public testing::Test {
 protected:
  // The source paths stay empty until a test first needs the pictures. GoogleTest builds a new
  // fixture object for each test, so nothing carries over.
  std::string root, shortsrc, longsrc;

  void SetUp() override {
    root = testutil::fresh_dir(std::string("free_mode_") +
                               testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Returns void because the ASSERT macros need it; a failure in here leaves only this function.
  static void make(const std::string& dir, const char* size, int first, int second) {
    paths::make_dirs(dir);
    const std::string pat = paths::join(dir, "img_%05d.bmp");
    const std::string src = std::string("testsrc2=size=") + size + ":rate=2";
    testutil::Result r = run_prog({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src,
                                   "-frames:v", std::to_string(first), "-pix_fmt", "bgr24", pat});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same source starts over, inverted and mirrored, which makes the scene cut. Numbering
    // goes on at first + 1, so with first = 4 the cut is img_00005.bmp, frame 4 when counted from
    // 0.
    r = run_prog({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src, "-vf",
                  "negate,hflip", "-frames:v", std::to_string(second), "-start_number",
                  std::to_string(first + 1), "-pix_fmt", "bgr24", pat});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs quant64 with K 16 on the frames in `src` (w × h) into root/name.
  testutil::Result run_set(const std::string& src, const char* w, const char* h,
                           const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--run", "quant64", src, paths::join(root, name),
                                     "--width", w, "--height", h, "--colors", "16"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_qxm(args);
  }
  testutil::Result run_short(const std::string& name, const std::vector<std::string>& extra) {
    // The path is set in the same call that makes the pictures, so later runs in one test reuse
    // them and differ only in their options.
    if (shortsrc.empty()) make(shortsrc = paths::join(root, "short"), "40x24", 4, 3);
    return run_set(shortsrc, "40", "24", name, extra);
  }
  testutil::Result run_long(const std::string& name, const std::vector<std::string>& extra) {
    if (longsrc.empty()) make(longsrc = paths::join(root, "long"), "24x16", 30, 30);
    return run_set(longsrc, "24", "16", name, extra);
  }
};

}  // namespace

TEST_F(FreeModeRun, WithoutDitherEachFrameIsWrittenAtOnce) {
  const testutil::Result r = run_short("plain", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Output o = read_output(paths::join(root, "plain"), 7, 40, 24, 16);
  ASSERT_EQ(o.frames.size(), 7u);
  EXPECT_EQ(r.out, plain_lines(o));
  // Frame 0 counts as a cut because it has no predecessor; frame 4 is the first inverted picture.
  const int cuts[] = {1, 0, 0, 0, 1, 0, 0};
  for (size_t n = 0; n < 7; ++n) {
    ASSERT_EQ(o.rows[n].cut, cuts[n]) << n;
    const std::vector<int64_t>& pal = o.frames[n].codes;
    EXPECT_EQ(std::set<int64_t>(pal.begin(), pal.end()).size(), 16u) << n;
    if (cuts[n]) {
      // A cut: every entry counts as changed, the palette runs from dark to light.
      EXPECT_EQ(o.rows[n].changed, 16);
      for (size_t e = 1; e < 16; ++e) EXPECT_LT(lab15(pal[e - 1])[0], lab15(pal[e])[0]) << n;
    } else {
      // Within a scene the slots follow the previous palette: `changed` counts the slots
      // whose code differs.
      long long diff = 0;
      // Each comparison adds 0 or 1, slot by slot, so a colour that merely moved to another slot
      // would count as changed too.
      for (size_t e = 0; e < 16; ++e) diff += pal[e] != o.frames[n - 1].codes[e];
      EXPECT_EQ(o.rows[n].changed, diff) << n;
    }
  }
}

TEST_F(FreeModeRun, HysteresisHoldsPixelsWithinAScene) {
  // A threshold of 0 turns holding off and gives the reference run for the palettes and for the
  // cut frames.
  ASSERT_EQ(run_short("hyst0", {"--hysteresis", "0"}).status, 0);
  ASSERT_EQ(run_short("hyst10", {"--hysteresis", "10"}).status, 0);
  const Output off = read_output(paths::join(root, "hyst0"), 7, 40, 24, 16);
  const Output all = read_output(paths::join(root, "hyst10"), 7, 40, 24, 16);
  ASSERT_EQ(all.frames.size(), 7u);
  ASSERT_EQ(off.frames.size(), 7u);
  for (size_t n = 0; n < 7; ++n) {
    EXPECT_EQ(all.frames[n].codes, off.frames[n].codes) << "palettes do not depend on it";
    // Equality with the previous frame chains through the scene: frames 1 to 3 carry the indices
    // of frame 0, and frames 5 and 6 those of frame 4.
    if (all.rows[n].cut)  // no hysteresis across a cut
      EXPECT_TRUE(all.frames[n].idx == off.frames[n].idx) << n;
    else  // a threshold this large keeps every pixel on its previous entry
      EXPECT_TRUE(all.frames[n].idx == all.frames[n - 1].idx) << n;
  }
  // Without this the test could pass on still pictures, whose indices would stay the same at any
  // threshold.
  EXPECT_TRUE(off.frames[1].idx != off.frames[0].idx) << "the frames do move";
}

TEST_F(FreeModeRun, DitherPassGivesTheSameFilesForAnyNumberOfWorkers) {
  const std::vector<std::string> dither = {"--dither", "bayer2", "--dither-strength", "0.5"};
  // Takes its list by value, so the dither options can be put in front without touching the
  // caller's.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), dither.begin(), dither.end());
    return more;
  };
  const testutil::Result one = run_long("d1", with({"--jobs", "1"}));
  const testutil::Result eight = run_long("d8", with({"--jobs", "8"}));
  // Hysteresis has no effect while dithering.
  const testutil::Result hyst = run_long("d8h", with({"--jobs", "8", "--hysteresis", "10"}));
  const testutil::Result deflt = run_long("d0", with({"--jobs", "0"}));
  const testutil::Result plain = run_long("dnone", {});
  for (const auto* r : {&one, &eight, &hyst, &deflt, &plain}) ASSERT_EQ(r->status, 0) << r->err;

  const Output o = read_output(paths::join(root, "d1"), 60, 24, 16, 16);
  ASSERT_EQ(o.rows.size(), 60u);
  EXPECT_EQ(o.rows[30].cut, 1);
  EXPECT_EQ(one.out, dither_lines(o, 1));
  // The line names the 8 workers asked for, whatever the number of processors, and the progress
  // lines stay in frame order although the workers run side by side.
  EXPECT_EQ(eight.out, dither_lines(o, 8));
  // The standard lets this return 0 when the number is unknown; the expected count is then 1.
  const unsigned hc = std::thread::hardware_concurrency();
  EXPECT_EQ(deflt.out, dither_lines(o, hc > 0 ? hc : 1));
  for (const char* name : {"d8", "d8h", "d0"})
    expect_same_folders(paths::join(root, "d1"), paths::join(root, name));

  // The palette pass does not depend on dithering; the pixels do.
  const Output p = read_output(paths::join(root, "dnone"), 60, 24, 16, 16);
  ASSERT_EQ(p.frames.size(), 60u);
  // Counts frames, not pixels. One differing frame is enough to show that the dither options took
  // effect.
  size_t differing = 0;
  for (size_t n = 0; n < 60; ++n) {
    EXPECT_EQ(o.frames[n].codes, p.frames[n].codes) << n;
    EXPECT_EQ(o.rows[n].changed, p.rows[n].changed) << n;
    differing += o.frames[n].idx != p.frames[n].idx;
  }
  EXPECT_GT(differing, 0u);
}

TEST_F(FreeModeRun, OneFrameWithDither) {
  const testutil::Result r =
      run_short("single", {"--count", "1", "--dither", "bayer4", "--jobs", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Output o = read_output(paths::join(root, "single"), 1, 40, 24, 16);
  ASSERT_EQ(o.rows.size(), 1u);
  // A lone frame is both first and last but is reported once per pass. The worker line says 2
  // although there is just one job.
  EXPECT_EQ(r.out, "[palette] 1/1  cut=1  changed= 16\n"
                   "[dither] 1 frames, 2 process(es)\n"
                   "[dither] 1/1  dEpal=" + shown(o.rows[0].de_pal) +
                       "  dEyjk=" + shown(o.rows[0].de_yjk) + "\n");
}

TEST_F(FreeModeRun, OptionsWithoutEffectInThisMode) {
  const testutil::Result base = run_short("base", {});
  ASSERT_EQ(base.status, 0) << base.err;
  struct Case { const char* name; std::vector<std::string> args; };
  const Case cases[] = {
      {"strength0", {"--dither", "bayer2", "--dither-strength", "0"}},   // no dither pass
      {"strengthneg", {"--dither", "bayer4", "--dither-strength", "-1"}},
      {"lockopts", {"--min-free", "3", "--max-change", "2", "--cut-unlock"}},
      {"jobsnodither", {"--jobs", "8"}},
  };
  for (const Case& c : cases) {
    const testutil::Result r = run_short(c.name, c.args);
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    // Equal standard output also proves that no dither pass ran, since that would print its own
    // [palette] and [dither] lines.
    EXPECT_EQ(r.out, base.out) << c.name;
    expect_same_folders(paths::join(root, "base"), paths::join(root, c.name));
  }
}

TEST_F(FreeModeRun, FailingDitherJobEndsTheRun) {
  // Job 0 can be done, job 1's frame has gone: status 1 with a message naming the file; the
  // frame before it stays written.
  make(shortsrc = paths::join(root, "short"), "40x24", 4, 3);
  const std::string out = paths::join(root, "failing");
  // dither_pass is called directly, without the rest of the run, so the test makes the frames
  // folder itself.
  paths::make_dirs(paths::join(out, "frames"));
  const std::string gone = paths::join(root, "no_such_frame.bmp");
  RunState st;
  st.use_dither = true;
  st.opts.out = out;
  st.opts.width = 40;
  st.opts.height = 24;
  st.opts.dither = "bayer2";
  std::vector<int64_t> codes(16);
  // Sixteen different codes with every channel within 0 to 31: e = 0 gives (0, 31, 0) and e = 15
  // gives (30, 1, 15).
  for (int e = 0; e < 16; ++e) codes[e] = rgb5_to_code(2 * e, 31 - 2 * e, e);
  st.jobs.push_back(DitherJob{0, paths::join(shortsrc, "img_00001.bmp"), codes, true, 16, st.opts});
  st.jobs.push_back(DitherJob{1, gone, codes, false, 0, st.opts});
  st.jobs.push_back(DitherJob{2, paths::join(shortsrc, "img_00002.bmp"), codes, false, 0, st.opts});
  for (long long jobs : {1, 4}) {
    st.args.jobs = jobs;
    // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
    // error. The files the child wrote stay on disk, so the parent can look for them afterwards.
    EXPECT_EXIT(dither_pass(st), testing::ExitedWithCode(1), "no_such_frame\\.bmp") << jobs;
    EXPECT_TRUE(paths::exists(frame_path(out, 0))) << jobs;
    // Nothing is checked for job 2: with four workers it may or may not be written before the run
    // ends.
    EXPECT_FALSE(paths::exists(frame_path(out, 1))) << jobs;
    // Removed so that the second round cannot pass on the file left by the first.
    std::remove(frame_path(out, 0).c_str());
  }
  // Called directly, the job throws; it is dither_pass that turns the failure into a message and
  // exit status 1.
  EXPECT_THROW(dither_job(st.jobs[1]), std::runtime_error);
}

TEST(FreeMode, LightnessOrderAndWorkerCount) {
  const std::vector<int64_t> codes = {32767, 0, rgb5_to_code(31, 0, 0), rgb5_to_code(16, 16, 16),
                                      rgb5_to_code(0, 0, 31), rgb5_to_code(0, 31, 0)};
  const std::vector<int64_t> got = order_by_lightness(codes);
  // Compared as multisets, so the sorting may neither lose nor repeat a code.
  EXPECT_EQ(std::multiset<int64_t>(got.begin(), got.end()),
            std::multiset<int64_t>(codes.begin(), codes.end()));
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 32767);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(lab15(got[i - 1])[0], lab15(got[i])[0]);

  const unsigned hc = std::thread::hardware_concurrency();
  const long long sys = hc > 0 ? hc : 1;
  EXPECT_EQ(dither_workers(0), sys);
  // Zero and negative counts both mean one worker per processor; positive counts are taken as they
  // are.
  EXPECT_EQ(dither_workers(-3), sys);
  EXPECT_EQ(dither_workers(1), 1);
  EXPECT_EQ(dither_workers(8), 8);
}
