// Sources that give nothing to convert, or that cannot be read more than once: each run ends
// with a message naming the input, before the step that would need what is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "qxm_files.h"
#include "test_util.h"

namespace {

const std::string NEED_FILE =
    ": パイプや装置からは変換できません。何度か読み直すのでファイルが必要です "
    "(いったんファイルに保存して指定してください)\n";

TEST(InputRefusal, NothingToConvertOrNotAFile) {
  const std::string dir = testutil::fresh_dir("input_refusal");
  const std::string clip = dir + "/clip.mkv", still = dir + "/still.png", fifo = dir + "/fifo";
  qxmfiles::make_clip(clip, "testsrc2=size=160x120:rate=25", true, 1.0);
  ASSERT_EQ(testutil::run_prog({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=160x120", "-frames:v", "1", still})
                .status,
            0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A pipe that the program inherits, as `<(cat clip.mkv)` hands one over.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string dev_fd = "/dev/fd/" + std::to_string(fds[0]);

  struct Case {
    std::string cmd, input;
    std::vector<std::string> extra;
    std::string msg;    // the whole error stream after the input's name
    bool after_frames;  // ends right after the frame pass (step 1 shown, nothing after it)
  } cases[] = {
      {"qxm", clip, {"--ss", "1"},
       ": --ss 1.0 秒は映像の終わり (長さ 1.0 秒) を過ぎています。1.0 秒より前を指定してください\n", false},
      {"qx6", clip, {"--ss", "75"},
       ": --ss 75.0 秒は映像の終わり (長さ 1.0 秒) を過ぎています。1.0 秒より前を指定してください\n", false},
      {"qxm", still, {},
       ": 静止画は動画ではありません (フレームが 1 枚も得られません)。動画ファイルを指定してください\n", true},
      {"qx6", still, {},
       ": 静止画は動画ではありません (フレームが 1 枚も得られません)。動画ファイルを指定してください\n", true},
      {"qxm", fifo, {}, NEED_FILE, false},
      {"qx9", dev_fd, {}, NEED_FILE, false},
      {"qxm", "/dev/null", {}, NEED_FILE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.input);
    std::vector<std::string> args = {c.cmd, c.input, "-o", dir + "/OUT"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = testutil::run_qxm(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.size() < c.input.size() + c.msg.size()
                               ? 0
                               : r.err.size() - c.input.size() - c.msg.size()),
              c.input + c.msg)
        << r.err;
    EXPECT_EQ(r.err.find("失敗"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[1/") != std::string::npos, c.after_frames) << r.out;
    EXPECT_EQ(r.out.find("[2/"), std::string::npos) << r.out;
    EXPECT_FALSE(paths::exists(dir + "/OUT.QXM") || paths::exists(dir + "/OUT.QX6") ||
                 paths::exists(dir + "/OUT.QX9"));
    if (!c.after_frames) {
      EXPECT_FALSE(paths::exists(dir + "/OUT_work"));
    }
    testutil::run_prog({"rm", "-rf", dir + "/OUT_work"});
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
