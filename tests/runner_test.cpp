// Child processes: the echo line, starting, failing, capturing, and UTF-8 repair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "common/paths.h"
#include "common/runner.h"
#include "test_util.h"

using namespace convlib;

TEST(Runner, EchoLineQuotesOnlyWhereNeeded) {
  EXPECT_EQ(echo_line({"ffmpeg", "-hide_banner", "img_%05d.bmp",
                       "fps=11.984549,scale=124:108:flags=lanczos", "--v9990-free"}),
            "  $ ffmpeg -hide_banner img_%05d.bmp fps=11.984549,scale=124:108:flags=lanczos "
            "--v9990-free");
  EXPECT_EQ(echo_line({"x", "C:\\movies\\a.mp4", "a b", "動画", "", "it's"}),
            "  $ x 'C:\\movies\\a.mp4' 'a b' '動画' '' 'it'\"'\"'s'");
}

TEST(Runner, EchoComesBeforeTheChildsOutputAndEmptyArgumentsReachIt) {
  testing::internal::CaptureStdout();
  std::cout << "before\n";
  run({"printf", "[%s]\\n", "", "a b"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "before\n  $ printf '[%s]\\n' '' 'a b'\n[]\n[a b]\n");
}

// No child reads our standard input (the terminal, keys meant for us): run's and a job's alike.
TEST(Runner, EveryChildReadsNothingButDevNull) {
  const std::vector<std::string> cmd = {"sh", "-c", "readlink /proc/self/fd/0"};
  testing::internal::CaptureStdout();
  run(cmd);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), echo_line(cmd) + "\n/dev/null\n");
  EXPECT_EQ(capture(cmd).out, "/dev/null\n");
}

TEST(Runner, FailingChildEndsTheProcessNamingTheProgram) {
  EXPECT_EXIT(run({"false"}), testing::ExitedWithCode(1), "失敗: false");
  EXPECT_EXIT(run({"sh", "-c", "kill -9 $$"}), testing::ExitedWithCode(1), "失敗: sh");
  // The cause is named; PATH only where the program was looked for there and not found.
  EXPECT_EXIT(run({"qxm-no-such-program"}), testing::ExitedWithCode(1),
              "^qxm-no-such-program を起動できません \\(No such file or directory。PATH にありますか"
              "\\?\\)\n$");
  EXPECT_EXIT(run({"/nonexistent/tool"}), testing::ExitedWithCode(1),
              "^/nonexistent/tool を起動できません \\(No such file or directory\\)\n$");
  const std::string plain = testutil::fresh_dir("runner_plain") + "/tool";
  ASSERT_TRUE(paths::write_file(plain, "not a program\n"));
  EXPECT_EXIT(run({plain}), testing::ExitedWithCode(1),
              "^" + plain + " を起動できません \\(Permission denied\\)\n$");
}

TEST(Runner, ScriptStartsTheOwnExecutableWithTheStem) {
  std::vector<std::string> want = {paths::self_exe(), "--run", "qx9pack"};
  EXPECT_EQ(script("tools/qx9pack.py"), want);
  EXPECT_EQ(script("qx9pack"), want);
  EXPECT_EQ(script("quant64.exe").at(2), "quant64");
}

TEST(Runner, CaptureDrainsBothStreamsTogether) {
  // Three megabytes on stderr before anything on stdout: a reader that waits for stdout first
  // would block the child forever.
  Captured c = capture({"sh", "-c",
                        "head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                        "head -c 3000000 /dev/zero | tr '\\0' o; exit 3"});
  ASSERT_TRUE(c.started);
  EXPECT_EQ(c.status, 3);
  EXPECT_EQ(c.out, std::string(3000000, 'o'));
  EXPECT_EQ(c.err, std::string(3000000, 'e'));

  Captured bad = capture({"printf", "a\\377b"});
  EXPECT_EQ(bad.out, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(capture({"sh", "-c", "kill -9 $$"}).status, 128 + 9);
  EXPECT_FALSE(capture({"qxm-no-such-program"}).started);
}

TEST(Runner, Utf8ReplaceMarksEachMaximalInvalidPiece) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"動画 ok", "動画 ok"},
      {"\xFF", R},
      {"a\xE3\x81", "a" + R},             // cut off after two of three bytes: one mark
      {"\xE3\x81" "A", R + "A"},
      {"\xC0\xAF", R + R},                // overlong
      {"\xED\xA0\x80", R + R + R},        // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80\x80x", R + R + "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_replace(in), want) << in;
}

TEST(Runner, ChildPathGuardsALeadingDashAndLocalNamesThatReadLikeAProtocol) {
  // Run in a folder that holds "Re:Zero.mp4" and "12:30_work", so that relative names resolve.
  const std::string d = testutil::fresh_dir("runner_child_path");
  ASSERT_TRUE(paths::write_file(d + "/Re:Zero.mp4", "x"));
  ASSERT_TRUE(paths::make_dirs(d + "/12:30_work"));
  ASSERT_TRUE(paths::write_file(d + "/subfile,a.mp4", "x"));
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(d.c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"-clip.mp4", "./-clip.mp4"},
      {"-w/img/img.wav", "./-w/img/img.wav"},
      {"clip-1.mp4", "clip-1.mp4"},
      {"/tmp/-x", "/tmp/-x"},
      // A local file or folder of that name: "./" keeps ffmpeg from taking "Re" for a protocol.
      {"Re:Zero.mp4", "./Re:Zero.mp4"},
      {"12:30_work/img", "./12:30_work/img"},
      {"12:30_work/img/img_%05d.bmp", "./12:30_work/img/img_%05d.bmp"},
      {"subfile,a.mp4", "./subfile,a.mp4"},
      // Nothing of that name here: a protocol the user meant, handed on as given.
      {"file:clip.mkv", "file:clip.mkv"},
      {"https://example.com/a.mp4", "https://example.com/a.mp4"},
      {"a.b+c-d:x", "a.b+c-d:x"},
      {"subfile,,start,0,end,9,,:a.ts", "subfile,,start,0,end,9,,:a.ts"},
      {"Episode 1: Title.mp4", "Episode 1: Title.mp4"},
      {"clips/Re:Zero.mp4", "clips/Re:Zero.mp4"},
      {"/tmp/a:b", "/tmp/a:b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(child_path(in), want) << in;
  ASSERT_EQ(::chdir(old), 0);
}

// A held job's output waits for its place: the lines printed meanwhile come first, then the
// echo, then what the child printed before and after the release. A child that prints more
// than a pipe holds while nobody looks is not blocked.
TEST(Runner, HeldJobShowsItsOutputInItsPlace) {
  testing::internal::CaptureStdout();
  Job job({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; echo early; sleep 0.2; echo late"});
  usleep(100000);  // the child has written its first 200 KB by now, into the job's buffer
  std::cout << "step line\n";
  run_held(job);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string head = "step line\n  $ sh -c ";
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out.substr(0, 200);
  const size_t body = out.find('\n', head.size()) + 1;
  EXPECT_EQ(out.substr(body), std::string(200000, 'x') + "\nearly\nlate\n");
}

TEST(Runner, JobsRunSideBySideAndAreWaitedFor) {
  const auto t0 = std::chrono::steady_clock::now();
  Job a({"sh", "-c", "sleep 0.3; echo a; echo ea >&2; exit 3"});
  Job b({"sh", "-c", "sleep 0.3; echo b"});
  const Captured ra = a.wait(), rb = b.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(550));
  EXPECT_TRUE(ra.started);
  EXPECT_EQ(ra.status, 3);
  EXPECT_EQ(ra.out, "a\n");
  EXPECT_EQ(ra.err, "ea\n");
  EXPECT_EQ(rb.out, "b\n");
  EXPECT_EQ(a.wait().status, 3);  // waited once, the record stays

  EXPECT_FALSE(Job({"qxm-no-such-program"}).started());
  // The death tests fork: the jobs are made in the forked child only, never beside a thread of
  // a job of this process (a copy of one thread cannot wait for another).
  EXPECT_EXIT(
      {
        Job none({"qxm-no-such-program"});
        run_held(none);
      },
      testing::ExitedWithCode(1), "qxm-no-such-program を起動できません");
  EXPECT_EXIT(
      {
        Job failing({"sh", "-c", "echo held; exit 2"});
        run_held(failing);
      },
      testing::ExitedWithCode(1), "失敗: sh");
}
