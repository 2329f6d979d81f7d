/*
 * Checks how frame files are picked and ordered: by the number that follows the fixed beginning of
 * the pattern, then cut down by a start and a count. The sorting cases work on plain names, the
 * selection cases on a real folder.
 */
#include "common/quant64/frame_list.h"

#include <gtest/gtest.h>

#include "common/paths.h"
#include "test_util.h"

using namespace quant64;

TEST(FrameList, OrderedByTheNumberAfterThePatternsBeginning) {
  // Equal numbers fall back on the name, so img_01 comes before img_1 although it is listed later
  // here. The 21-digit number is too big for 64 bits yet must still sort as a number, ahead of the
  // name without one.
  std::vector<std::string> names = {"img_10.bmp", "img_9.bmp", "img_00002.bmp", "img_x.bmp",
                                    "img_1.bmp",  "img_01.bmp", "img_123456789012345678901.bmp"};
  sort_by_frame_number(names, "img_*.bmp");
  EXPECT_EQ(names, (std::vector<std::string>{"img_01.bmp", "img_1.bmp", "img_00002.bmp",
                                             "img_9.bmp", "img_10.bmp",
                                             "img_123456789012345678901.bmp", "img_x.bmp"}));
  std::vector<std::string> other = {"b12.png", "a3.png", "a20.png"};
  sort_by_frame_number(other, "a*.png");  // b12 has no number after "a"
  EXPECT_EQ(other, (std::vector<std::string>{"a3.png", "a20.png", "b12.png"}));
  std::vector<std::string> plain = {"10.bmp", "2.bmp"};
  sort_by_frame_number(plain, "*.bmp");
  EXPECT_EQ(plain, (std::vector<std::string>{"2.bmp", "10.bmp"}));
}

TEST(FrameList, StartAndCount) {
  const std::string dir = testutil::fresh_dir("quant64_frame_list");
  for (int i = 1; i <= 5; ++i) paths::write_file(dir + "/img_" + std::to_string(i) + ".bmp", "x");
  paths::write_file(dir + "/other.txt", "x");
  paths::make_dirs(dir + "/img_6.bmp");  // a folder is not a frame
  auto names = [&](long long start, long long count) {
    std::vector<std::string> out;
    for (const auto& p : frame_list(dir, "img_*.bmp", start, count)) out.push_back(paths::basename(p));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(0, 0), (V{"img_1.bmp", "img_2.bmp", "img_3.bmp", "img_4.bmp", "img_5.bmp"}));
  EXPECT_EQ(names(3, 0), (V{"img_4.bmp", "img_5.bmp"}));
  // A negative start counts from the end (5 - 2 = 3) and stops at the first frame when it reaches
  // too far. A count of 0 or less means no limit.
  EXPECT_EQ(names(-2, 0), (V{"img_4.bmp", "img_5.bmp"}));
  EXPECT_EQ(names(-9, 2), (V{"img_1.bmp", "img_2.bmp"}));
  EXPECT_EQ(names(1, 2), (V{"img_2.bmp", "img_3.bmp"}));
  EXPECT_EQ(names(1, -1), (V{"img_2.bmp", "img_3.bmp", "img_4.bmp", "img_5.bmp"}));
  EXPECT_EQ(names(2, 100), (V{"img_3.bmp", "img_4.bmp", "img_5.bmp"}));
  EXPECT_TRUE(names(5, 0).empty());
  EXPECT_TRUE(frame_list(dir + "/missing", "img_*.bmp", 0, 0).empty());
}
