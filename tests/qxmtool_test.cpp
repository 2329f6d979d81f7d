// The command entry: banner, usage, dispatch and exit statuses of the built program.
#include <gtest/gtest.h>

#include <stdexcept>

#include "qxmtool.h"
#include "test_util.h"

using testutil::run_qxm;

namespace {
const std::string kUsageHead = "使い方: QXMCONV <形式> 動画ファイル [オプション]\n";
}

TEST(Entry, VersionPrintsTheBannerOnly) {
  for (const char* v : {"-V", "--version"}) {
    // The extra word after the switch must change neither the status nor the output.
    auto r = run_qxm({v, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, qxmtool::BANNER());
  }
  std::string b = qxmtool::BANNER();
  // With start position 0, rfind can match only at index 0, so this is a prefix check.
  EXPECT_EQ(b.rfind("Tolvo Qaxeda converter (QXMCONV) v0.10\n", 0), 0u);
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 3);
  EXPECT_NE(b.find(" (see the LICENSES folder)\n"), std::string::npos);
}

// None of these lists names a converter. "-v" and "--VERSION" show that the version switches are
// case-sensitive, "QUANT64" shows the same for sub-tool names, and "qx6conv" is not startable
// through --run.
TEST(Entry, AnythingElseShowsTheUsageWithStatus1) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-v"}, {"--VERSION"}, {"-h"}, {"--help"}, {"--run"}, {"--run", "QUANT64"},
      {"--run", "qx6conv"}, {"mp4"}};
  for (const auto& args : cases) {
    auto r = run_qxm(args);
    EXPECT_EQ(r.status, 1);
    // The usage goes to standard output even though the status is 1, and standard error stays
    // empty.
    EXPECT_EQ(r.out, qxmtool::BANNER() + "\n" + kUsageHead +
                         "  形式: qxm = V9958 SCREEN12 (.QXM), qxm8 = V9958 SCREEN8 (.QXM), "
                         "qx9 = V9990 (.QX9), qx6 = R7316 (.QX6)\n"
                         "  例:   QXMCONV qx6 MOVIE.mp4 -o MOVIE\n"
                         "  オプションの一覧: QXMCONV qx6 -h\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, FormatKeysInAnyCaseReachTheirConverter) {
  for (const char* key : {"qxm", "QXM8", "Qx9", "QX6"}) {
    auto r = run_qxm({key, "-h"});
    EXPECT_EQ(r.status, 0) << key;
    EXPECT_EQ(r.out.rfind(qxmtool::BANNER() + "\n", 0), 0u) << key;
  }
  // Status 2 and the "qx6conv" prefix show that the converter itself refused the list, since the
  // entry would end with 1. "-V" after a format key is likewise the converter's to judge, so no
  // banner-only success results.
  auto r = run_qxm({"qx6"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("qx6conv: error: "), std::string::npos) << r.err;
  r = run_qxm({"qx6", "-V"});
  EXPECT_EQ(r.status, 2);
}

// The output has to begin with the sub-tool's own usage, so a banner in front of it, as the format
// keys print, would fail here.
TEST(Entry, RunStartsASubToolSilently) {
  auto r = run_qxm({"--run", "quant64", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: quant64", 0), 0u) << r.out;
}

TEST(EntryDeathTest, AnEscapedExceptionEndsAsAMessageWithStatus1) {
  const qxmtool::ToolMain throws_range = [](const std::vector<std::string>&) {
    throw std::out_of_range("stoll");
  };
  // An int carries no what() text, so the expected message ends without the parenthesised detail.
  const qxmtool::ToolMain throws_int = [](const std::vector<std::string>&) { throw 7; };
  // EXPECT_EXIT runs the call in a child process, which lets run_guarded end that process without
  // ending the test run.
  EXPECT_EXIT(qxmtool::run_guarded("qx9pack", throws_range, {"qx9pack"}),
              testing::ExitedWithCode(1), "^qx9pack: 予期しないエラーで止まりました \\(stoll\\)\n$");
  EXPECT_EXIT(qxmtool::run_guarded("quant64", throws_int, {"quant64"}), testing::ExitedWithCode(1),
              "^quant64: 予期しないエラーで止まりました\n$");
}
