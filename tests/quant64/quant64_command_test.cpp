// The quant64 sub-tool run as a program on real frames: the frames folder it writes and what
// its palettes promise from frame to frame.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/frames_mark.h"
#include "common/paths.h"
#include "common/quant64/finish_frame.h"
#include "frames_fixture.h"
#include "test_util.h"

namespace {

using testutil::Result;

// Runs the test program as a separate process in its "--run quant64" mode and returns what it
// printed and its exit status. A non-empty prefix is a CPU list for taskset, such as "0-2", which
// limits the processors the run may use. With an empty one the command starts directly.
Result quant(const std::vector<std::string>& args, const std::string& prefix = "") {
  std::vector<std::string> cmd;
  if (!prefix.empty()) cmd = {"taskset", "-c", prefix};
  cmd.push_back(testutil::exe());
  cmd.push_back("--run");
  cmd.push_back("quant64");
  cmd.insert(cmd.end(), args.begin(), args.end());
  return testutil::run_prog(cmd);
}

// One .bin file taken apart: the first w * h bytes are the palette entry of each pixel, the 3 * k
// bytes after them are the palette, three bytes to an entry.
struct QFrame {
  std::vector<uint8_t> idx;
  std::vector<int> codes;  // 15-bit codes read back from the R5 G5 B5 bytes
};

// Counts file names up from 000000 and stops at the first one that cannot be read, so a gap or a
// missing folder shortens the list without an error. Callers therefore check the number of frames
// themselves. In a reused output folder the list also takes in later frames of an earlier, longer
// run.
std::vector<QFrame> read_frames(const std::string& out, int w, int h, int k) {
  std::vector<QFrame> frames;
  for (int n = 0;; ++n) {
    std::string data;
    if (!paths::read_file(out + "/frames/" + quant64::frame_file_name(n, ".bin"), &data)) break;
    EXPECT_EQ(data.size(), static_cast<size_t>(w * h + 3 * k));
    QFrame f;
    f.idx.assign(data.begin(), data.begin() + w * h);
    for (int e = 0; e < k; ++e) {
      // Read as unsigned: where char is signed, a byte of 128 or more would be negative and slip
      // through the test against 32.
      const auto* p = reinterpret_cast<const uint8_t*>(&data[w * h + 3 * e]);
      EXPECT_LT(std::max({p[0], p[1], p[2]}), 32);
      // Five bits for each component, which is why a value of 32 or more must not occur: it would
      // spill into the neighbouring field. The bytes 1, 2, 3 give 1024 + 64 + 3 = 1091.
      f.codes.push_back(p[0] << 10 | p[1] << 5 | p[2]);
    }
    frames.push_back(f);
  }
  return frames;
}

// Splits the table into rows of text fields. Row 0 is the heading, so frame n stands in row n + 1.
// The fields stay strings, which lets the tests compare the exact digits and not just the values.
// Each row has to end in "\r\n", the last one too.
std::vector<std::vector<std::string>> read_stats(const std::string& out) {
  std::string text = qtest::slurp(out + "/stats.csv");
  std::vector<std::vector<std::string>> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos);
    // EXPECT does not stop the function. Without this break, npos + 2 would wrap round to 1 and
    // the scan would start over near the beginning of the text.
    if (end == std::string::npos) break;
    std::vector<std::string> fields;
    std::stringstream line(text.substr(pos, end - pos));
    std::string f;
    while (std::getline(line, f, ',')) fields.push_back(f);
    rows.push_back(fields);
    pos = end + 2;
  }
  return rows;
}

// The entries that the pixels of a frame refer to. Entry 0 counts as used even if no pixel has it,
// which agrees with the used= number the tool prints: an all-black frame gives 1, and so would a
// frame without any black.
std::set<int> used_entries(const QFrame& f) {
  std::set<int> u(f.idx.begin(), f.idx.end());
  u.insert(0);
  return u;
}

// All files below a folder with their contents.
std::map<std::string, std::string> folder(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& name : paths::list_dir(dir)) {
    std::string p = dir + "/" + name;
    if (paths::is_dir(p)) {
      // Keys are paths relative to the starting folder, such as "frames/000000.bin", so two output
      // folders in different places compare equal when their names and bytes agree. An empty
      // subfolder leaves no key.
      for (const auto& [k, v] : folder(p)) m[name + "/" + k] = v;
    } else {
      m[name] = qtest::slurp(p);
    }
  }
  return m;
}

// A final newline does not produce an extra empty line, so the size of the result is the number of
// lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// Checks the promises of the locked-palette modes over a whole run.
void check_locked_run(const std::string& out, int k, int min_free, int max_change, bool cut_unlocks,
                      const Result& r) {
  // The picture size is fixed here, so callers must run the tool with 144 x 93. A max_change of 0
  // stands for no limit, and cut_unlocks tells whether a scene cut may recolour entries the
  // previous frame used. A failed ASSERT leaves only this function; the calling test goes on.
  const std::vector<QFrame> frames = read_frames(out, 144, 93, k);
  const auto stats = read_stats(out);
  // Must hold before the loop, which reads stats[n + 1] for each frame without a further check.
  ASSERT_EQ(stats.size(), frames.size() + 1);
  EXPECT_EQ(stats[0], (std::vector<std::string>{"frame", "scene_cut", "pal_changed", "dE_pal", "dE_yjk"}));
  EXPECT_EQ(qtest::slurp(out + "/size.txt"), "144 93 " + std::to_string(k) + "\r\n");
  EXPECT_EQ(stats[1][1], "1");  // the first frame is a cut
  // Frame 0 is compared with an all-black palette, the state a run with a change limit starts
  // from.
  std::vector<int> prev_codes(k, 0);
  for (size_t n = 0; n < frames.size(); ++n) {
    const QFrame& f = frames[n];
    EXPECT_EQ(f.codes[0], 0) << n;  // entry 0 black
    for (uint8_t v : f.idx) ASSERT_LT(v, k);
    const std::set<int> used = used_entries(f);
    // Entry 0 is part of the count: with 64 entries and 4 kept free, at most 60 may be in use.
    EXPECT_LE(static_cast<int>(used.size()), k - min_free) << n;
    int changed = 0;
    for (int e = 0; e < k; ++e) changed += f.codes[e] != prev_codes[e];
    EXPECT_EQ(stats[n + 1][0], std::to_string(n));
    // Without a change limit the first frame is left out, because the tool reports all k entries
    // as changed there. The count made here comes to k - 1 at most, 63 of 64, since entry 0 is
    // black both before and after.
    if (n > 0 || max_change > 0) {
      EXPECT_EQ(stats[n + 1][2], std::to_string(changed)) << n;
    }
    if (max_change > 0) {
      EXPECT_LE(changed, max_change) << n;
    }
    const bool cut = stats[n + 1][1] == "1";
    // The locking rule: an entry that frame n - 1 used keeps its colour in frame n, while entries
    // it left unused may take a new one. The rule is lifted at a cut in the modes whose cuts
    // unlock; frame 0 has nothing before it.
    if (n > 0 && !(cut && cut_unlocks)) {
      for (int e : used_entries(frames[n - 1]))
        EXPECT_EQ(f.codes[e], frames[n - 1].codes[e]) << "frame " << n << " entry " << e;
    }
    // The open entries hold codes no other entry holds.
    std::map<int, int> count;
    // Entries that kept their code may share it, as the many black ones of a palette that is still
    // filling up do. An entry whose code differs from the frame before was newly chosen, and its
    // code must occur once in the whole palette, locked entries included.
    for (int c : f.codes) ++count[c];
    for (int e = 0; e < k; ++e) {
      if (f.codes[e] != (n ? frames[n - 1].codes[e] : 0)) {
        EXPECT_EQ(count[f.codes[e]], 1) << n;
      }
    }
    prev_codes = f.codes;
    EXPECT_TRUE(std::regex_match(stats[n + 1][3], std::regex("[0-9]+\\.[0-9]{3}")));
    EXPECT_TRUE(std::regex_match(stats[n + 1][4], std::regex("[0-9]+\\.[0-9]{3}")));
  }
  // Progress lines: frames 1, 51, ... and the last, with the used count of that frame.
  const std::regex line_re(
      "([0-9]+)/([0-9]+)  cut=([01])  changed=([ 0-9]{3,})  used=([0-9]+)  dEpal=([0-9.]+)  dEyjk=([0-9.]+)");
  // Collects which frames got a progress line while each line is checked against the table and the
  // frame files. A line that does not fit the pattern ends the check at once, as its parts could
  // not be read.
  std::vector<size_t> shown;
  for (const auto& l : lines(r.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
    // Lines count frames from 1, the frame list from 0 and the table has its heading first:
    // "51/120" is frames[50] and stats[51].
    size_t n = std::stoul(m[1]) - 1;
    shown.push_back(n);
    EXPECT_EQ(m[2], std::to_string(frames.size()));
    EXPECT_EQ(m[3], stats[n + 1][1]);
    EXPECT_EQ(m[4].str(), quant64::pad3(std::stoll(stats[n + 1][2])));
    EXPECT_EQ(std::stoul(m[5]), used_entries(frames[n]).size());
    // The line shows two decimals made from the three-decimal text in the table, not from the
    // unrounded error, so the same helper is applied to the stored field here.
    EXPECT_EQ(m[6].str(), quant64::de_shown(stats[n + 1][3]));
    EXPECT_EQ(m[7].str(), quant64::de_shown(stats[n + 1][4]));
  }
  // Frames 0, 50, 100 and so on, then the last one unless it is already there. 45 frames give 0
  // and 44; 51 frames give 0 and 50, with no repeat. At least one frame is needed, or back() would
  // have no element.
  std::vector<size_t> want;
  for (size_t n = 0; n < frames.size(); n += 50) want.push_back(n);
  if (want.back() != frames.size() - 1) want.push_back(frames.size() - 1);
  EXPECT_EQ(shown, want);
}

}  // namespace

// No --colors is given, so this also pins the defaults: 64 entries, 4 of them kept free. The 46
// rows are the heading and 45 frames, which puts frame 20 in row 21 and frame 35 in row 36.
TEST(Quant64Command, Qx9SettingsKeepTheirPromises) {
  const std::string out = testutil::fresh_dir("quant64_qx9") + "/q";
  Result r = quant({qtest::movie_frames(), out, "--width", "144", "--height", "93", "--v9990-free"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  check_locked_run(out, 64, 4, 0, true, r);
  const auto stats = read_stats(out);
  ASSERT_EQ(stats.size(), 46u);
  EXPECT_EQ(stats[1][2], "64");  // no all-black start: the first frame changes every entry
  EXPECT_EQ(stats[21][1], "1");  // the pattern changes at frames 20 and 35
  EXPECT_EQ(stats[36][1], "1");
  EXPECT_EQ(stats[10][1], "0");
}

// With a limit of 80 changes a frame, a cut cannot replace a large palette at once. The shared
// check holds each frame to the limit, at cuts as well, and still demands that used entries stay
// put between cuts.
TEST(Quant64Command, Qx6SettingsSpreadACutOverFrames) {
  const std::string out = testutil::fresh_dir("quant64_qx6") + "/q";
  Result r = quant({qtest::movie_frames(), out, "--width", "144", "--height", "93", "--colors", "256",
                    "--v9990-free", "--min-free", "16", "--max-change", "80", "--dither", "bayer2",
                    "--dither-strength", "0.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  check_locked_run(out, 256, 16, 80, true, r);
  const std::vector<QFrame> frames = read_frames(out, 144, 93, 256);
  // The first frame opens exactly entries 1..80; the rest stay black beside entry 0.
  for (int e = 1; e <= 80; ++e) EXPECT_NE(frames[0].codes[e], 0) << e;
  for (int e = 81; e < 256; ++e) EXPECT_EQ(frames[0].codes[e], 0) << e;
  // The count starts from black here, so entry 0 and the entries beyond 80 do not add to it;
  // without a limit the same field would show the full palette size.
  EXPECT_EQ(read_stats(out)[1][2], "80");
}

// 25 frames reach past the cut at frame 20. Safe mode keeps 16 entries free by default, which
// leaves 48 for the picture.
TEST(Quant64Command, SafeModeLocksAcrossCutsUnlessAsked) {
  for (bool unlock : {false, true}) {
    const std::string out = testutil::fresh_dir(unlock ? "quant64_safe_unlock" : "quant64_safe") + "/q";
    std::vector<std::string> args = {qtest::movie_frames(), out, "--width", "144", "--height", "93",
                                     "--v9990-safe", "--count", "25"};
    if (unlock) args.push_back("--cut-unlock");
    Result r = quant(args);
    ASSERT_EQ(r.status, 0) << r.err;
    check_locked_run(out, 64, 16, 0, unlock, r);
    const std::vector<QFrame> frames = read_frames(out, 144, 93, 64);
    // The cut must be reported in both runs. If it were not, equal colours on its two sides would
    // say nothing about locking across cuts.
    ASSERT_EQ(read_stats(out)[21][1], "1");
    // Counts how many of the entries used just before the cut have the same colour just after it:
    // all of them when locked, fewer once the cut unlocks.
    int kept = 0, used = 0;
    for (int e : used_entries(frames[19])) {
      ++used;
      kept += frames[20].codes[e] == frames[19].codes[e];
    }
    if (unlock)
      EXPECT_LT(kept, used);
    else
      EXPECT_EQ(kept, used);
  }
  // Both flags: the free mode's default of 4 entries kept free and its unlocking cuts.
  const std::string out = testutil::fresh_dir("quant64_safe_free") + "/q";
  Result r = quant({qtest::movie_frames(), out, "--width", "144", "--height", "93", "--v9990-safe",
                    "--v9990-free", "--count", "25"});
  ASSERT_EQ(r.status, 0) << r.err;
  check_locked_run(out, 64, 4, 0, true, r);
}

TEST(Quant64Command, RepeatsByteForByteWhateverTheThreads) {
  const std::string base = testutil::fresh_dir("quant64_repeat");
  std::vector<std::string> qx6 = {"--width", "144", "--height", "93", "--colors", "256",
                                  "--v9990-free", "--min-free", "16", "--max-change", "80",
                                  "--dither", "bayer2", "--dither-strength", "0.2", "--preview"};
  std::map<std::string, std::string> first;
  int run = 0;
  // The CPU lists vary how many processors the run may use: one, up to three, or no restriction.
  // The unrestricted run comes twice, so plain repetition is tested as well.
  for (const std::string cpus : {"", "0", "0-2", ""}) {
    std::vector<std::string> args = {qtest::movie_frames(), base + "/q" + std::to_string(run++)};
    args.insert(args.end(), qx6.begin(), qx6.end());
    Result r = quant(args, cpus);
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = folder(args[1]);
    // 45 frame files and 45 preview images, plus size.txt and stats.csv: 92 files.
    EXPECT_EQ(files.size(), 45u * 2 + 2);
    if (first.empty())
      first = files;
    else
      EXPECT_TRUE(files == first) << "run " << run << " on cpus '" << cpus << "' differs";
  }
}

// A folder that the frame pass is still filling, its mark held locked meanwhile: frames arrive
// one by one, each written in two pieces a moment apart, then the mark goes. The quantiser works
// on the frames as they come (never on a half-written one) and gives the same folder and the
// same lines as on the complete folder; the lines wait for the number of frames. A mark that no
// one holds any more is no reason to wait.
TEST(Quant64Command, FolderStillBeingFilledGivesWhatTheCompleteOneGives) {
  const std::string base = testutil::fresh_dir("quant64_filling");
  std::vector<std::string> names = paths::list_dir(qtest::movie_frames());
  std::sort(names.begin(), names.end());
  struct Case {
    std::vector<std::string> args;
    bool early;  // frames are taken before the folder is complete
  };
  // A negative start counts from the end of the list, so its first frame is unknown until the
  // folder is complete. That is why the last case cannot expect early output, while the other two
  // can.
  const Case cases[] = {
      {{"--colors", "256", "--v9990-free", "--min-free", "16", "--max-change", "80", "--dither",
        "bayer2", "--dither-strength", "0.2"},
       true},
      {{"--v9990-free", "--start", "3", "--count", "30"}, true},
      {{"--dither", "bayer4", "--start", "-7", "--jobs", "2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // The index of the case, 0 to 2, found from its address. This works because c is a reference
    // into the array; a copy would have an unrelated address.
    const std::string dir = base + "/c" + std::to_string(&c - cases);
    std::vector<std::string> args = {"--width", "144", "--height", "93"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto with = [&](const std::string& src, const std::string& out) {
      std::vector<std::string> all = {src, out};
      all.insert(all.end(), args.begin(), args.end());
      return all;
    };
    const Result whole = quant(with(qtest::movie_frames(), dir + "/whole"));
    ASSERT_EQ(whole.status, 0) << whole.err;

    const std::string img = dir + "/img";
    ASSERT_TRUE(paths::make_dirs(img));
    // The mark has to be in place before the quantiser starts. Without it the still empty folder
    // would count as complete, and the run would end with the message about missing input frames.
    const int mark = convlib::begin_frames_coming(img);
    // Written by the thread below and read after join(), so it needs no lock.
    Result filled;
    std::thread quantiser([&] { filled = quant(with(img, dir + "/filled")); });
    for (const std::string& n : names) {
      const std::string data = qtest::slurp(qtest::movie_frames() + "/" + n);
      std::ofstream f(img + "/" + n, std::ios::binary);
      // The flush pushes the first half out of the stream's buffer, so that a half-length file
      // really exists during the pause. The second half follows and the stream closes at the end
      // of the loop body, before the next frame is begun.
      f.write(data.data(), static_cast<std::streamsize>(data.size() / 2)).flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      f.write(data.data() + data.size() / 2,
              static_cast<std::streamsize>(data.size() - data.size() / 2));
    }
    if (c.early) {
      // The mark is still held during this wait, so a first output frame appearing now proves that
      // work began before the folder was complete. After 20 seconds the wait gives up and the next
      // check fails. That check is an EXPECT on purpose of control flow: returning here would
      // destroy a thread not yet joined, which ends the whole test program.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!paths::exists(dir + "/filled/frames/000000.bin") &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(paths::exists(dir + "/filled/frames/000000.bin"));
    }
    convlib::end_frames_coming(img, mark);
    quantiser.join();
    ASSERT_EQ(filled.status, 0) << filled.err;
    EXPECT_EQ(filled.out, whole.out);
    EXPECT_TRUE(folder(dir + "/filled") == folder(dir + "/whole"));
  }

  // A mark left behind, unlocked: the folder is complete as it stands.
  const std::string img = base + "/c0/img";
  // Reuses the folder that the first case filled. The file is written without taking the lock, as
  // a process that ended early would leave it. Three frames give progress lines for frames 1 and
  // 3.
  ASSERT_TRUE(paths::write_file(img + "/" + convlib::FRAMES_COMING, ""));
  const Result stale = quant({img, base + "/stale", "--width", "144", "--height", "93",
                              "--v9990-free", "--count", "3"});
  ASSERT_EQ(stale.status, 0) << stale.err;
  EXPECT_EQ(lines(stale.out).size(), 2u) << stale.out;
}

TEST(Quant64Command, PreviewImages) {
  const std::string out = testutil::fresh_dir("quant64_preview") + "/q";
  Result r = quant({qtest::movie_frames(), out, "--width", "142", "--height", "90", "--v9990-free",
                    "--preview", "--count", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info((out + "/preview/000001.png").c_str(), &w, &h, &n));
  EXPECT_EQ(w, (2 * 142 + 140 + 4) * 3);  // the YJK panel is 140 columns wide
  EXPECT_EQ(h, 90 * 3);
  EXPECT_EQ(n, 3);
  // Goes into the same output folder with fewer frames, so that the checks below can tell which
  // files a second run replaces and which it leaves.
  Result r2 = quant({qtest::movie_frames(), out, "--width", "144", "--height", "93", "--v9990-free",
                     "--preview", "--preview-scale", "1", "--count", "1"});
  ASSERT_EQ(r2.status, 0) << r2.err;
  ASSERT_TRUE(stbi_info((out + "/preview/000000.png").c_str(), &w, &h, &n));
  EXPECT_EQ(w, 2 * 144 + 144 + 4);
  EXPECT_EQ(h, 93);
  // The longer run's later frames stay; size.txt and stats.csv are the new run's.
  EXPECT_TRUE(paths::is_file(out + "/frames/000001.bin"));
  EXPECT_EQ(read_stats(out).size(), 2u);
}

// A frame narrower than 4 columns has no YJK picture; its error is 0, never "nan".
TEST(Quant64Command, TinyFramesGiveNumbers) {
  const std::string out = testutil::fresh_dir("quant64_tiny") + "/q";
  Result r = quant({qtest::movie_frames(), out, "--width", "3", "--height", "3", "--colors", "256",
                    "--v9990-free", "--count", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dEyjk=0.00"), std::string::npos) << r.out;
  const auto stats = read_stats(out);
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[1][4], "0.000");
}

TEST(Quant64Command, AllBlackFrames) {
  const std::string dir = testutil::fresh_dir("quant64_black");
  ASSERT_TRUE(qtest::ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=144x94:rate=12", "-vf",
                             "scale=144:93", "-frames:v", "3", "-pix_fmt", "bgr24",
                             dir + "/img_%05d.bmp"}));
  Result r = quant({dir, dir + "/q", "--width", "144", "--height", "93", "--v9990-free"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<QFrame> frames = read_frames(dir + "/q", 144, 93, 64);
  ASSERT_EQ(frames.size(), 3u);
  // Black is the one colour present and entry 0 holds it, so entries 1 to 63 are filled with the
  // smallest free codes: entry e gets code e. No pixel refers to them.
  for (int e = 0; e < 64; ++e) EXPECT_EQ(frames[0].codes[e], e);
  for (uint8_t v : frames[0].idx) EXPECT_EQ(v, 0);
  EXPECT_NE(r.out.find("used=1  dEpal=0.00"), std::string::npos) << r.out;
}

TEST(Quant64Command, FrameListChoices) {
  const std::string out = testutil::fresh_dir("quant64_list") + "/q";
  // The source has 45 frames counted from 0, so a start of 40 leaves 40 to 44.
  Result r = quant({qtest::movie_frames(), out, "--width", "144", "--height", "93", "--v9990-free",
                    "--start", "40", "--iters", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_frames(out, 144, 93, 64).size(), 5u);  // numbered from 000000 whatever the start
  EXPECT_EQ(lines(r.out).size(), 2u);                    // frames 1 and 5
  // A start of -1 is the last frame. The count of 7 reaches past the end and is cut to the one
  // frame there is, which is both first and last and so gets a single line.
  Result one = quant({qtest::movie_frames(), out + "1", "--width", "144", "--height", "93",
                      "--v9990-free", "--start", "-1", "--count", "7"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(lines(one.out).size(), 1u);
  EXPECT_EQ(one.out.rfind("1/1  cut=1  changed= 64  used=", 0), 0u) << one.out;
}

TEST(Quant64Command, ProgressEvery50Frames) {
  const std::string dir = testutil::fresh_dir("quant64_120");
  ASSERT_TRUE(qtest::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=24", "-vf", "scale=144:93",
                             "-frames:v", "120", "-pix_fmt", "bgr24", dir + "/img_%05d.bmp"}));
  Result r = quant({dir, dir + "/q", "--width", "144", "--height", "93", "--v9990-free"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ls = lines(r.out);
  ASSERT_EQ(ls.size(), 4u);
  // rfind with position 0 tests the beginning of the line alone, so the figures after the prefix
  // are left open.
  EXPECT_EQ(ls[0].rfind("1/120  cut=1  changed= 64  used=", 0), 0u);
  EXPECT_EQ(ls[1].rfind("51/120  ", 0), 0u);
  EXPECT_EQ(ls[2].rfind("101/120  ", 0), 0u);
  EXPECT_EQ(ls[3].rfind("120/120  ", 0), 0u);
}

TEST(Quant64Command, TextHelpers) {
  EXPECT_EQ(quant64::pad3(5), "  5");
  EXPECT_EQ(quant64::pad3(64), " 64");
  EXPECT_EQ(quant64::pad3(256), "256");
  EXPECT_EQ(quant64::pad3(1234), "1234");
  // 0.125 is exact in binary, so it is a true tie and goes to the even digit, 0.12. The double
  // nearest to 2.345 lies slightly above it and goes up to 2.35.
  EXPECT_EQ(quant64::de_shown("2.345"), "2.35");  // 2.3449 is stored as 2.345: rounded twice
  EXPECT_EQ(quant64::de_shown("0.125"), "0.12");
  EXPECT_EQ(quant64::frame_file_name(7, ".bin"), "000007.bin");
  // Six digits are a minimum width; a longer number is written in full.
  EXPECT_EQ(quant64::frame_file_name(1234567, ".png"), "1234567.png");
}

TEST(Quant64Command, Help) {
  Result r = quant({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("V9990 / R7316 パレットモード向け 減色ツール"), std::string::npos);
  EXPECT_NE(r.out.find("--v9990-safe"), std::string::npos);
  EXPECT_NE(r.out.find("ディザの誤差係数 (0-1)"), std::string::npos);
  EXPECT_NE(r.out.find("{none,bayer2,bayer4}"), std::string::npos);
}

// Options that cannot be parsed, or a missing output folder argument, give status 2; values that
// parse but cannot be used give status 1 in the next test. All cases share one output path, so a
// case that created it would also fail those after it.
TEST(Quant64Command, MalformedOptionsEndWithStatus2) {
  const std::string out = testutil::fresh_dir("quant64_badopt") + "/q";
  const std::vector<std::vector<std::string>> cases = {
      {qtest::movie_frames()},
      {qtest::movie_frames(), out, "--colors", "many"},
      {qtest::movie_frames(), out, "--dither", "floyd"},
      {qtest::movie_frames(), out, "--dither-space", "xyz"},
      {qtest::movie_frames(), out, "--dither-strength", "strong"},
      {qtest::movie_frames(), out, "--no-such-option"},
  };
  for (const auto& c : cases) {
    Result r = quant(c);
    EXPECT_EQ(r.status, 2) << c.back();
    EXPECT_NE(r.err.find("error:"), std::string::npos) << r.err;
    EXPECT_FALSE(paths::exists(out));
  }
}

TEST(Quant64Command, UnusableNumbersAreRefusedBeforeAnythingIsMade) {
  const std::string out = testutil::fresh_dir("quant64_badnum") + "/q";
  // The scale limit in numbers: at 144 x 93 the image is 436 columns wide before scaling. Scale 16
  // needs 6976 x 1488 x 3 = 31,140,864 bytes, scale 17 needs 7412 x 1581 x 3 = 35,155,116, which
  // is over the limit.
  struct Case {
    std::vector<std::string> args;
    std::string in_message;
  } cases[] = {
      {{"--colors", "0"}, "--colors"},
      {{"--colors", "300"}, "--colors"},
      {{"--width", "0"}, "--width"},
      {{"--height", "-5"}, "--height"},
      {{"--v9990-free", "--min-free", "64"}, "--min-free"},
      {{"--v9990-free", "--colors", "4"}, "--min-free"},  // the default 4 would leave no entry
      {{"--v9990-free", "--max-change", "-3"}, "--max-change"},
      {{"--preview", "--preview-scale", "0"}, "--preview-scale"},
      {{"--preview", "--preview-scale", "100000"}, "--preview-scale"},
      // a comparison image beyond 32 MB: at 144 x 93 the scale goes up to 16
      {{"--preview", "--preview-scale", "17"}, "--preview-scale 17 では比較画像を作れません (1 から 16 まで"},
      {{"--dither-strength", "nan"}, "--dither-strength に nan は指定できません"},
      {{"--dither-strength", "inf"}, "--dither-strength に inf は指定できません"},
      {{"--center-weight", "inf"}, "--center-weight"},
      {{"--edge-weight", "inf"}, "--edge-weight"},
      {{"--skin-weight", "nan"}, "--skin-weight"},
      {{"--hysteresis", "nan"}, "--hysteresis"},
      {{"--keep-thresh=-nan"}, "--keep-thresh"},
      {{"--scene-thresh", "nan"}, "--scene-thresh"},
      // a comparison image whose size would wrap a 64-bit product round
      {{"--width", "3600", "--height", "16777216", "--preview", "--preview-scale", "65535"},
       "--preview-scale"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {qtest::movie_frames(), out, "--width", "144", "--height", "93"};
    // The options of the case come after the usual size, so a second --width or --height replaces
    // the first.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = quant(args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.in_message), std::string::npos) << r.err;
    // One newline means the error is a single line, with no usage text around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(paths::exists(out)) << c.args[0];
  }
}

TEST(Quant64Command, InfinitiesAndNegativeMinFreeHaveTheirMeaning) {
  // Ten frames across the cut at frame 20; each case checks what its value means.
  const std::vector<std::string> base = {"--width", "144", "--height", "93", "--start", "15",
                                         "--count", "10", "--iters", "2"};
  const auto run = [&](const std::string& name, const std::vector<std::string>& args) {
    const std::string out = testutil::fresh_dir("quant64_inf_" + name) + "/q";
    std::vector<std::string> all = {qtest::movie_frames(), out};
    all.insert(all.end(), base.begin(), base.end());
    all.insert(all.end(), args.begin(), args.end());
    Result r = quant(all);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. The folder is
    // returned even after a failure, and the checks on its contents then fail too.
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return out;
  };
  const auto cuts = [](const std::string& out) {
    std::string c;
    // Strings the scene_cut column together, leaving out the heading row: one digit for each
    // frame.
    for (const auto& row : read_stats(out)) c += row[1] == "scene_cut" ? "" : row[1];
    return c;
  };
  // The first frame counts as a cut whatever the threshold. In the default run the second 1 is at
  // position 5, because frame 15 + 5 = 20 is where the pattern changes.
  EXPECT_EQ(cuts(run("scene_free", {"--v9990-free", "--scene-thresh", "inf"})), "1000000000");
  EXPECT_EQ(cuts(run("scene_all", {"--v9990-free", "--scene-thresh=-inf"})), "1111111111");
  EXPECT_EQ(cuts(run("scene_default", {"--v9990-free"})), "1000010000");

  // --hysteresis inf: every pixel keeps the entry it had (no cut here to reset it).
  const auto hyst = read_frames(run("hyst", {"--scene-thresh", "inf", "--hysteresis", "inf"}), 144, 93, 64);
  ASSERT_EQ(hyst.size(), 10u);
  for (const auto& f : hyst) EXPECT_EQ(f.idx, hyst[0].idx);
  // --keep-thresh inf: every slot gets its previous colour back.
  const auto keep = read_frames(run("keep", {"--scene-thresh", "inf", "--keep-thresh", "inf"}), 144, 93, 64);
  ASSERT_EQ(keep.size(), 10u);
  for (const auto& f : keep) EXPECT_EQ(f.codes, keep[0].codes);

  // Values that switch a rule off act as the plain value that does.
  const std::pair<std::vector<std::string>, std::vector<std::string>> same[] = {
      {{"--v9990-free", "--min-free", "-5"}, {"--v9990-free", "--min-free", "0"}},
      {{"--v9990-safe", "--min-free", "-70"}, {"--v9990-safe", "--min-free", "0"}},
      {{"--v9990-free", "--min-free", "-9223372036854775808"}, {"--v9990-free", "--min-free", "0"}},
      {{"--dither", "bayer2", "--dither-strength=-inf"}, {"--dither", "none"}},
      {{"--v9990-free", "--center-weight=-inf", "--skin-weight=-inf"},
       {"--v9990-free", "--center-weight", "0", "--skin-weight", "0"}},
  };
  int i = 0;
  // Whole folders are compared, statistics included. A negative number of free entries must not
  // raise the limit above the palette size: 64 - (-5) would allow 69. The lowest 64-bit value is
  // there because 64 minus it does not fit in 64 bits.
  for (const auto& [a, b] : same) {
    const std::string n = std::to_string(i++);
    EXPECT_TRUE(folder(run("same_a" + n, a)) == folder(run("same_b" + n, b))) << a.back();
  }
}

TEST(Quant64Command, EmptyFrameList) {
  const std::string out = testutil::fresh_dir("quant64_empty") + "/q";
  // Frames are numbered 0 to 44, so 45 is the first start beyond the end. A pattern without a
  // match, a start past the end and a missing folder share one message, and the output folder is
  // not created.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--pattern", "nothing_*.bmp"}, {"--start", "45"}, {"--start", "100", "--count", "3"}}) {
    std::vector<std::string> args = {qtest::movie_frames(), out, "--v9990-free"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = quant(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "入力フレームがありません\n");
    EXPECT_FALSE(paths::exists(out));
  }
  Result r = quant({out + "_no_such_folder", out, "--v9990-free"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "入力フレームがありません\n");
}

TEST(Quant64Command, SafeModeWantsSixtyFourColours) {
  const std::string out = testutil::fresh_dir("quant64_safe256") + "/q";
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--v9990-safe", "--colors", "256"}, {"--v9990-safe", "--v9990-free", "--colors", "32"}}) {
    std::vector<std::string> args = {qtest::movie_frames(), out, "--width", "144", "--height", "93"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = quant(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "--v9990-safe は --colors 64 (V9990 BP6) 専用です\n");
    // Unlike the refusals of single numbers, this one comes after the output folders are made:
    // frames exists but is empty.
    EXPECT_TRUE(paths::is_dir(out + "/frames"));
    EXPECT_TRUE(paths::list_dir(out + "/frames").empty());
  }
}

TEST(Quant64Command, BadFramesStopTheRunAfterTheFramesBefore) {
  const std::string dir = testutil::fresh_dir("quant64_badframes");
  for (int i = 1; i <= 2; ++i) {
    // The name begins with a slash, so it can be appended to both folder paths.
    char name[32];
    std::snprintf(name, sizeof name, "/img_%05d.bmp", i);
    paths::write_file(dir + name, qtest::slurp(qtest::movie_frames() + name));
  }
  ASSERT_TRUE(qtest::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=120x80", "-frames:v", "1",
                             "-pix_fmt", "bgr24", dir + "/img_00003.bmp"}));
  paths::write_file(dir + "/img_00004.bmp", "not a picture at all");
  // Frames 3 and 4 are both bad, and the message must be about frame 3, the earlier one. The two
  // before it are written; size.txt and stats.csv are absent because the run did not reach its
  // end.
  Result r = quant({dir, dir + "/q", "--width", "144", "--height", "93", "--v9990-free"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir + "/img_00003.bmp: 画像サイズ 120x80 が 144x93 より小さい\n");
  EXPECT_TRUE(paths::is_file(dir + "/q/frames/000000.bin"));
  EXPECT_TRUE(paths::is_file(dir + "/q/frames/000001.bin"));
  EXPECT_FALSE(paths::exists(dir + "/q/frames/000002.bin"));
  EXPECT_FALSE(paths::exists(dir + "/q/size.txt"));
  EXPECT_FALSE(paths::exists(dir + "/q/stats.csv"));
  EXPECT_EQ(lines(r.out).size(), 1u);  // frame 1's progress line came before the message

  // At 100 x 50 the 120 x 80 picture is large enough, so the third frame passes and the run stops
  // at the fourth. Just the path in front of the message is compared, not the wording of the
  // reason.
  Result junk = quant({dir, dir + "/q2", "--width", "100", "--height", "50", "--v9990-free"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err.rfind(dir + "/img_00004.bmp: ", 0), 0u) << junk.err;
  EXPECT_TRUE(paths::is_file(dir + "/q2/frames/000002.bin"));
}

TEST(Quant64Command, UnwritableOutput) {
  const std::string dir = testutil::fresh_dir("quant64_unwritable");
  paths::write_file(dir + "/plainfile", "x");
  // A plain file stands where a parent folder is needed, so the output folder cannot be made. The
  // message names the path, and the file keeps its content.
  Result r = quant({qtest::movie_frames(), dir + "/plainfile/q", "--v9990-free", "--width", "144",
                    "--height", "93"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir + "/plainfile/q"), std::string::npos) << r.err;
  EXPECT_EQ(qtest::slurp(dir + "/plainfile"), "x");
  // A folder where a quantised frame should go.
  paths::make_dirs(dir + "/q/frames/000001.bin");
  // The folder named 000001.bin blocks the second of three frames; the error names it, and no
  // statistics are written.
  Result r2 = quant({qtest::movie_frames(), dir + "/q", "--v9990-free", "--width", "144",
                     "--height", "93", "--count", "3"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_NE(r2.err.find("000001.bin"), std::string::npos) << r2.err;
  EXPECT_FALSE(paths::exists(dir + "/q/stats.csv"));
}
