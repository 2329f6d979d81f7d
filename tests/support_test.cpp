// Number texts, shell words, paths and the option parser.
#include <gtest/gtest.h>

#include "common/argparse.h"
#include "common/numtext.h"
#include "common/paths.h"
#include "common/shellword.h"
#include "common/writefail.h"
#include "test_util.h"

// Checks the text helpers against literal expected results: number formatting, shell quoting and
// splitting, path handling, command line parsing and write-error messages. The tests share no
// state: the parser tests build their own copy of one small parser through demo_parser, and the
// two that touch the disk work in folders from testutil::fresh_dir. A command line that cannot be
// parsed ends the process, so those cases run as gtest death tests, which check the exit status in
// a child process and match its stderr against a regular expression.
TEST(NumText, ShortestRoundTripTexts) {
  // The table holds both sides of the switch to exponent form: 0.0001 is written out but 1e-05 is
  // not, and 123456789012345.0 is written out but 1e16 is not. Whole numbers keep a ".0", and
  // exponents have a sign and at least two digits.
  const std::pair<double, const char*> cases[] = {
      {-16.0, "-16.0"}, {0.2, "0.2"},     {12.0, "12.0"},   {0.5, "0.5"},
      {1e-05, "1e-05"}, {1e16, "1e+16"},  {0.0001, "0.0001"}, {-27.61, "-27.61"},
      {11.0, "11.0"},   {1.5e17, "1.5e+17"}, {123456789012345.0, "123456789012345.0"},
      {0.0, "0.0"},     {-0.0, "-0.0"},   {2.5e-7, "2.5e-07"}, {1e100, "1e+100"}};
  for (auto [v, want] : cases) EXPECT_EQ(shortest(v), want) << v;
}

// Rounding looks at the value the double really holds, not at its decimal spelling. -0.25 and
// 0.125 are exact ties and go to the even digit (-0.2, 0.12), while -1.05 and 2.345 are stored
// slightly further from zero than written, so they round away from it.
TEST(NumText, FixedRoundsExactBinaryValueTiesToEven) {
  EXPECT_EQ(fixed(-0.25, 1), "-0.2");
  EXPECT_EQ(fixed(-1.05, 1), "-1.1");
  // The sign survives even when every remaining digit is zero.
  EXPECT_EQ(fixed(-0.04, 1), "-0.0");
  EXPECT_EQ(fixed(11.984548680862462, 6), "11.984549");
  EXPECT_EQ(fixed(2.345, 2), "2.35");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
}

TEST(ShellWord, QuotesForDisplay) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("-hide_banner"), "-hide_banner");
  EXPECT_EQ(shell_quote("img_%05d.bmp"), "img_%05d.bmp");
  EXPECT_EQ(shell_quote("fps=11.984549,scale=124:108:flags=lanczos"),
            "fps=11.984549,scale=124:108:flags=lanczos");
  // A single quote cannot be escaped inside single quotes, so the quoted text is closed, the quote
  // is added within double quotes, and the quoted text is opened again: 'it' then "'" then 's'.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote("C:\\movie"), "'C:\\movie'");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("動画"), "'動画'");
}

TEST(ShellWord, SplitsLikeAPosixShell) {
  auto w = shell_split("--min-free 8 --iters 20");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::string>{"--min-free", "8", "--iters", "20"}));
  w = shell_split("'a b' \"c \\\"d\\\"\" e\\ f '' x#y");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::string>{"a b", "c \"d\"", "e f", "", "x#y"}));
  // An empty line is a valid split into no words, unlike the unfinished inputs below, which give
  // no result at all.
  EXPECT_EQ(shell_split("")->size(), 0u);
  EXPECT_FALSE(shell_split("'open"));
  EXPECT_FALSE(shell_split("\"open"));
  EXPECT_FALSE(shell_split("end\\"));
}

TEST(Paths, SplitextAndNormalize) {
  EXPECT_EQ(paths::splitext("out/MOVIE").second, "");
  EXPECT_EQ(paths::splitext("MOVIE.QXM").first, "MOVIE");
  EXPECT_EQ(paths::splitext("a.b.c").first, "a.b");
  // A leading dot belongs to the name and starts no extension; in "..x.qx9" only the dot after the
  // x splits.
  EXPECT_EQ(paths::splitext(".movie").second, "");
  EXPECT_EQ(paths::splitext("..x.qx9").second, ".qx9");
  // Only the last path component counts, so the dot in the folder's name is ignored.
  EXPECT_EQ(paths::splitext("dir.d/file").second, "");
  EXPECT_EQ(paths::normalize("q/frames/"), "q/frames");
  EXPECT_EQ(paths::normalize("./a//b/../c"), "a/c");
  EXPECT_EQ(paths::dirname(paths::normalize("frames")), "");
}

// Files are ordered by numeric value, so 9 comes before 10, and the two spellings of 2 both stay,
// the zero-padded one first. Names with the right prefix and suffix but no usable number follow in
// name order; the 19-digit one is sorted among these, between "img_.bmp" and "img_a.bmp".
TEST(Paths, NumberedFilesInTheOrderOfTheirNumbers) {
  const std::string dir = testutil::fresh_dir("numbered_files");
  for (const char* n : {"img_10.bmp", "img_9.bmp", "img_00002.bmp", "img_2.bmp", "img_b.bmp",
                        "img_a.bmp", "img_.bmp", "img_1234567890123456789.bmp", "img_3.png",
                        "x_1.bmp", "img_1.bmp.bak"})
    paths::write_file(dir + "/" + n, "");
  paths::make_dirs(dir + "/img_1.bmp");  // a folder is no frame
  std::vector<std::string> want;
  for (const char* n : {"img_00002.bmp", "img_2.bmp", "img_9.bmp", "img_10.bmp",
                        "img_.bmp", "img_1234567890123456789.bmp", "img_a.bmp", "img_b.bmp"})
    want.push_back(dir + "/" + n);
  EXPECT_EQ(paths::numbered_files(dir, "img_", ".bmp"), want);
  // A trailing slash on the folder must not show up as a double slash in the results.
  EXPECT_EQ(paths::numbered_files(dir + "/", "img_", ".bmp"), want);
  EXPECT_TRUE(paths::numbered_files(dir + "/missing", "img_", ".bmp").empty());
}

namespace {
// Defaults are given as text, whatever the kind, and std::nullopt means no value at all. --dither
// and --dither-strength share a prefix on purpose of the abbreviation cases: --dither-s fits one
// of them, --dith fits both, and the full --dither still means itself.
ArgParser demo_parser() {
  using K = ArgParser::Kind;
  ArgParser ap("demo", "説明");
  ap.positional("input");
  ap.option({"-o", "--out"}, "out", K::Text, std::nullopt, "出力");
  ap.option({"--dither"}, "dither", K::Text, "none", "", {"none", "bayer2"});
  ap.option({"--dither-strength"}, "dither_strength", K::Number, "0.5", "");
  ap.option({"--loudness"}, "loudness", K::Number, "-16.0", "");
  ap.option({"--count"}, "count", K::Integer, "0", "");
  ap.option({"--quant-args"}, "quant_args", K::Text, "", "");
  ap.flag({"--keep"}, "keep", "");
  return ap;
}
}  // namespace

TEST(ArgParse, ConventionsUsersKnow) {
  auto ap = demo_parser();
  // One call mixes an abbreviated option with "=", a negative number as a value, a short option
  // with its value attached (-oy), and a positional between options. "--min-free 8" starts with
  // dashes but contains a space and is taken as a value.
  Args a = ap.parse({"--dither-s=0.2", "in.mp4", "--loudness", "-10", "-o", "x", "-oy",
                     "--keep", "--quant-args", "--min-free 8", "--dither", "bayer2"});
  EXPECT_EQ(a.str("input"), "in.mp4");
  EXPECT_EQ(*a.number("dither_strength"), 0.2);
  EXPECT_EQ(*a.number("loudness"), -10.0);
  EXPECT_EQ(a.str("out"), "y");  // last one wins
  EXPECT_TRUE(a.flag("keep"));
  EXPECT_EQ(a.str("quant_args"), "--min-free 8");
  EXPECT_EQ(a.str("dither"), "bayer2");
  Args d = ap.parse({"in"});
  EXPECT_FALSE(d.has("out"));
  EXPECT_EQ(*d.integer("count"), 0);
  EXPECT_FALSE(d.flag("keep"));
}

TEST(ArgParse, NegativeNumbersAreValuesWhateverTheirLength) {
  auto ap = demo_parser();
  const std::string many = "-" + std::string(100000, '1');  // once a stack overflow
  // The list elements must share one type, hence c_str() on the long text; each is then copied
  // into v.
  for (const std::string v : {"-10", "-.5", "-2.25", many.c_str()})
    EXPECT_EQ(ap.parse({"in", "--quant-args", v}).str("quant_args"), v);
  // quant_args is a text option, so these are refused for their shape and not by a number
  // conversion: a dash followed by anything but plain digits with an optional fraction is not
  // accepted as a separate value. That includes -1e5, although it is a valid float.
  for (const char* v : {"-1.", "-1.2.3", "-1e5", "-x"})
    EXPECT_EXIT(ap.parse({"in", "--quant-args", v}), ::testing::ExitedWithCode(2), "demo: error: ") << v;
}

TEST(ArgParse, MalformedListsExitWithStatus2) {
  auto ap = demo_parser();
  const std::vector<std::vector<std::string>> bad = {
      {},                          // input missing
      {"in", "--dither", "x"},     // outside the choices
      {"in", "--loudness", "abc"}, // not a number
      {"in", "--count", "1.5"},    // not an integer
      {"in", "--dith", "none"},    // ambiguous prefix
      {"in", "-V"},                // unknown option
      {"in", "extra"},             // one positional too many
      {"in", "-o"},                // value missing
      {"in", "--keep=1"},          // a flag takes no value
  };
  for (const auto& args : bad)
    EXPECT_EXIT(ap.parse(args), ::testing::ExitedWithCode(2), "demo: error: ") << args.size();
  // Asking for help is no error, so the status is 0 and not 2.
  EXPECT_EXIT(ap.parse({"in", "-h"}), ::testing::ExitedWithCode(0), "");
}

TEST(ArgParse, HelpListsOptionsInTableOrder) {
  auto ap = demo_parser();
  std::string h = ap.format_help();
  EXPECT_EQ(h.rfind("usage: demo [-h] [-o OUT]", 0), 0u) << h;
  EXPECT_NE(h.find("説明"), std::string::npos);
  EXPECT_NE(h.find("  -o OUT, --out OUT"), std::string::npos) << h;
  // The choices stand in for the value's name, and --dither was added to the parser before --keep.
  EXPECT_LT(h.find("--dither {none,bayer2}"), h.find("--keep"));
}

// Any value can be read as any type, whatever kind its option was declared with; a reading that
// does not fit gives std::nullopt and does not end the run. For example "1.5" in the text option
// out reads as the number 1.5 but as no integer.
TEST(ArgParse, ValuesAreReadOnceAsEveryType) {
  auto ap = demo_parser();
  Args a = ap.parse({"in", "--keep", "--dither-strength", "0.20", "--count", "007", "-o", "1.5"});
  struct Case {
    const char* dest;
    std::optional<std::string> text;
    std::optional<double> number;
    std::optional<long long> integer;
    // given tells a typed value from a default: loudness has a value in the table below, yet given
    // is false.
    bool flag, given;
  };
  const Case cases[] = {
      {"keep", "1", 1.0, 1, true, true},                           // a flag that is given
      {"dither_strength", "0.20", 0.2, std::nullopt, false, true}, // the text stays as typed
      {"count", "007", 7.0, 7, false, true},                       // an integer reads as a number
      {"out", "1.5", 1.5, std::nullopt, false, true},
      {"loudness", "-16.0", -16.0, std::nullopt, false, false},    // by default
      {"dither", "none", std::nullopt, std::nullopt, false, false},
      {"no_such", std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.has(c.dest), c.text.has_value()) << c.dest;
    EXPECT_EQ(a.text(c.dest), c.text) << c.dest;
    // str turns an absent value into an empty text, so only has or text can tell the two apart.
    EXPECT_EQ(a.str(c.dest), c.text.value_or("")) << c.dest;
    EXPECT_EQ(a.number(c.dest), c.number) << c.dest;
    EXPECT_EQ(a.integer(c.dest), c.integer) << c.dest;
    EXPECT_EQ(a.flag(c.dest), c.flag) << c.dest;
    EXPECT_EQ(a.given(c.dest), c.given) << c.dest;
  }
  Args d = ap.parse({"in"});
  // A flag left out still has a text, "0", so it is not absent the way out is.
  EXPECT_EQ(d.text("keep"), "0");
  EXPECT_FALSE(d.flag("keep"));
  // A replaced value is read again as every type; an absent one reads as nothing.
  d.set("out", std::string("12"));
  EXPECT_EQ(d.integer("out"), 12);
  EXPECT_EQ(d.number("out"), 12.0);
  // Clearing the value does not bring back the default "0".
  d.set("count", std::nullopt);
  EXPECT_FALSE(d.has("count"));
  EXPECT_EQ(d.integer("count"), std::nullopt);
}

TEST(ArgParse, MessagesNameTheOptionByAllItsFlags) {
  auto ap = demo_parser();
  // The expected texts are regular expressions, hence the escaped parentheses around the choices.
  // Each ends with the newline, so extra words at the end of a message would fail the match.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"in", "-o"}, "demo: error: argument -o/--out: expected one argument\n"},
      {{"in", "--count", "1.5"}, "demo: error: argument --count: invalid int value: '1.5'\n"},
      {{"in", "--loudness", "x"}, "demo: error: argument --loudness: invalid float value: 'x'\n"},
      {{"in", "--dither", "y"},
       "demo: error: argument --dither: invalid choice: 'y' \\(choose from 'none', 'bayer2'\\)\n"},
      {{"in", "--keep=1"}, "demo: error: argument --keep: ignored explicit argument '1'\n"},
      {{}, "demo: error: the following arguments are required: input\n"},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EXIT(ap.parse(args), ::testing::ExitedWithCode(2), want) << want;
}

// cannot_write_in answers 0 when a trial file could be made, otherwise the errno value.
// write_failure turns such a value into a message, and the advice to check the free space is added
// for ENOSPC but not for EROFS.
TEST(WriteFailure, FolderTriedAndCauseNamed) {
  const std::string dir = testutil::fresh_dir("writefail");
  EXPECT_EQ(convlib::cannot_write_in(dir), 0);
  EXPECT_TRUE(paths::list_dir(dir).empty()) << "the trial file is removed";
  EXPECT_EQ(convlib::cannot_write_in(paths::join(dir, "missing")), ENOENT);
  EXPECT_EQ(convlib::write_failure("音声 w/img/mix.nut", ENOSPC),
            "音声 w/img/mix.nut を書き込めません (No space left on device)。ディスクの空きを確かめてください");
  EXPECT_EQ(convlib::write_failure("映像 w/img", EROFS), "映像 w/img を書き込めません (Read-only file system)");
}
