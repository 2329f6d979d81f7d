#include "frames_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "common/paths.h"
#include "common/quant64/frame_analysis.h"
#include "test_util.h"

namespace qtest {

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return testutil::run_prog(cmd).status == 0;
}

const std::string& movie_frames() {
  // Test programs run side by side: the frames are made in a folder of this process and moved
  // into place in one step; whoever comes second uses the first one's folder.
  static const std::string dir = [] {
    const std::string final_dir = std::string(QXM_TEST_TMP) + "/quant64_movie_v2";
    if (paths::is_file(final_dir + "/img_00045.bmp")) return final_dir;
    std::string d = testutil::fresh_dir("quant64_movie_tmp" + std::to_string(getpid()));
    const std::string pat = d + "/img_%05d.bmp";
    // (The sources want even sizes; the frames are scaled to the odd target size.)
    bool ok = ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=12", "-vf", "scale=144:93",
                      "-frames:v", "20", "-pix_fmt", "bgr24", pat}) &&
              ffmpeg({"-f", "lavfi", "-i", "mandelbrot=size=160x96:rate=12", "-vf", "scale=144:93",
                      "-frames:v", "15", "-start_number", "21", "-pix_fmt", "bgr24", pat}) &&
              ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=12", "-vf",
                      "hue=h=140:s=1.6,scale=144:93", "-frames:v", "10", "-start_number", "36",
                      "-pix_fmt", "bgr24", pat});
    if (!ok) throw std::runtime_error("ffmpeg could not make the test frames");
    if (std::rename(d.c_str(), final_dir.c_str()) != 0) testutil::run_prog({"rm", "-rf", d});
    return final_dir;
  }();
  return dir;
}

const std::vector<quant64::Rgb8>& movie_pictures() {
  static const std::vector<quant64::Rgb8> pics = [] {
    std::vector<quant64::Rgb8> v;
    for (int i = 1; i <= 45; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/img_%05d.bmp", i);
      v.push_back(quant64::load_frame(movie_frames() + name, 144, 93));
    }
    return v;
  }();
  return pics;
}

std::string slurp(const std::string& path) {
  std::string s;
  paths::read_file(path, &s);
  return s;
}

}  // namespace qtest
