// Frame files: only an uncompressed 24-bit BMP that holds all its pixels is read, and nothing
// is reserved for what a header merely declares.
#include "common/bmpframe.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/stat.h>

#include "common/paths.h"
#include "qxm_files.h"
#include "test_util.h"

namespace {

using bmpframe::Fit;
using bmpframe::Frame;
using bmpframe::Read;

std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 3);
  return px;
}

TEST(BmpFrame, RefusesWhatIsNotAWholeUncompressed24BitBmp) {
  const std::string dir = testutil::fresh_dir("bmpframe_refusals");
  for (const auto& c : qxmfiles::bad_frames(11, 5)) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".bmp";
    ASSERT_TRUE(paths::write_file(path, c.bytes));
    for (Fit fit : {Fit::Exact, Fit::Centre}) {
      Frame f;
      EXPECT_EQ(bmpframe::read_frame(path, 11, 5, fit, &f), Read::Bad);
      EXPECT_EQ(f.error, path + ": 画像を読めません (" + c.why + ")");
      EXPECT_TRUE(f.rgb.empty());
    }
  }
  // Neither a missing file nor a named pipe among the frames is waited on.
  const std::string fifo = dir + "/fifo.bmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Frame f;
  EXPECT_EQ(bmpframe::read_frame(fifo, 11, 5, Fit::Exact, &f), Read::Bad);
  EXPECT_EQ(f.error, fifo + ": 画像を読めません (通常のファイルではありません)");
  EXPECT_EQ(bmpframe::read_frame(dir + "/none.bmp", 11, 5, Fit::Exact, &f), Read::Bad);
  EXPECT_EQ(f.error, dir + "/none.bmp: 画像を読めません (No such file or directory)");
}

TEST(BmpFrame, ReadsEveryRowOrderAndHeaderAsStbImageDoes) {
  // 11 pixels a row: 33 bytes padded to 36. The same picture bottom-up (as ffmpeg and
  // stb_image write it), top-down and with the old 12-byte header.
  const std::string dir = testutil::fresh_dir("bmpframe_reads");
  const int w = 11, h = 5;
  const std::vector<uint8_t> px = pattern(w, h);
  const std::string std_bmp = dir + "/std.bmp";
  qxmfiles::write_bmp(std_bmp, w, h, px);
  int sw = 0, sh = 0;
  ASSERT_EQ(qxmfiles::read_rgb(std_bmp, &sw, &sh), px);
  std::string rows;  // top-down, B G R, padded
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int ch = 2; ch >= 0; --ch) rows += static_cast<char>(px[(y * w + x) * 3 + ch]);
    rows.append(3, '\0');
  }
  std::string bottom_up;
  for (int y = h - 1; y >= 0; --y) bottom_up += rows.substr(static_cast<size_t>(y) * 36, 36);
  const auto with_pixels = [](std::string head, const std::string& pixels) {
    head.resize(head.size() - pixels.size());
    return head + pixels;
  };
  const std::string top = dir + "/top.bmp", os2 = dir + "/os2.bmp";
  paths::write_file(top, with_pixels(qxmfiles::bmp_bytes(w, -h, 24, 0, 40, rows.size()), rows));
  paths::write_file(os2, with_pixels(qxmfiles::bmp_bytes(w, h, 24, 0, 12, rows.size()), bottom_up));
  for (const std::string& path : {std_bmp, top, os2}) {
    SCOPED_TRACE(path);
    Frame f;
    ASSERT_EQ(bmpframe::read_frame(path, w, h, Fit::Exact, &f), Read::Ok) << f.error;
    EXPECT_EQ(f.rgb, px);
    // The centred window: 9 x 2 of 11 x 5 starts at row 1, column 1.
    ASSERT_EQ(bmpframe::read_frame(path, 9, 2, Fit::Centre, &f), Read::Ok) << f.error;
    std::vector<uint8_t> window;
    for (int y = 1; y < 3; ++y)
      window.insert(window.end(), px.begin() + (y * w + 1) * 3, px.begin() + (y * w + 10) * 3);
    EXPECT_EQ(f.rgb, window);
  }
  // Another size: its own size is told, and nothing is read.
  Frame f;
  EXPECT_EQ(bmpframe::read_frame(top, 9, 2, Fit::Exact, &f), Read::WrongSize);
  EXPECT_EQ(f.iw, w);
  EXPECT_EQ(f.ih, h);
  EXPECT_TRUE(f.rgb.empty());
  EXPECT_EQ(bmpframe::read_frame(top, 12, 5, Fit::Centre, &f), Read::WrongSize);
}

TEST(BmpFrame, QuantiserRefusesBadFramesWithinASmallAddressSpace) {
  // A folder whose second frame is a 54-byte header declaring 2 GB of pixels, or a frame cut
  // short: status 1, the file named, and nothing near the declared size reserved.
  const auto bad = qxmfiles::bad_frames(124, 108);
  for (const size_t i : {0, 1}) {
    SCOPED_TRACE(bad[i].name);
    const std::string dir = testutil::fresh_dir("bmpframe_quant64_" + bad[i].name);
    paths::make_dirs(dir + "/img");
    qxmfiles::write_bmp(dir + "/img/img_00001.bmp", 124, 108, pattern(124, 108));
    const std::string second = dir + "/img/img_00002.bmp";
    paths::write_file(second, bad[i].bytes);
    auto r = testutil::run_prog({"prlimit", "--as=" + std::to_string(256 << 20), testutil::exe(),
                                 "--run", "quant64", dir + "/img", dir + "/q", "--width", "124",
                                 "--height", "108", "--v9990-free"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, second + ": 画像を読めません (" + bad[i].why + ")\n");
    EXPECT_TRUE(paths::is_file(dir + "/q/frames/000000.bin"));
    EXPECT_FALSE(paths::exists(dir + "/q/size.txt"));
  }
}

}  // namespace
