// What a conversion prints, line for line, for each format: the passes run side by side, yet
// every line (the echo of each command before its output, the quantiser's progress, the
// summaries) comes in the order of one pass after another, as recorded in tests/data/lines.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "common/paths.h"
#include "qxm_files.h"
#include "test_util.h"

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(PrintedLines, EachFormatPrintsItsLinesInTheirPlace) {
  const std::string dir = testutil::fresh_dir("printed_lines");
  qxmfiles::make_clip(paths::join(dir, "clip.mkv"), "testsrc2=size=320x240:rate=25", true, 3);
  char buf[PATH_MAX];
  const std::string exe = realpath(testutil::exe().c_str(), buf) ? buf : testutil::exe();
  for (const std::string key : {"qxm", "qxm8", "qx9", "qx6"}) {
    SCOPED_TRACE(key);
    std::string want;
    ASSERT_TRUE(paths::read_file(std::string(QXM_TEST_DATA) + "/lines/" + key + ".txt", &want));
    const auto r = testutil::run_qxm({key, "clip.mkv", "-o", "M" + key}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(replace_all(r.out, exe, "QXMCONV"), want);
  }
}
