// Built-in frame layouts, their role strings, the layout lookup and the layout file text.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/layout_embed.h"
#include "common/paths.h"
#include "test_util.h"

using nlohmann::ordered_json;

namespace {

// Each kind is looked up once and kept in a function-local map. References into a std::map stay
// valid when other keys are added, so a caller may hold the strings of both kinds at once, as
// LetterCountsAndPlaces does. A kind that LAYOUTS() lacks makes at() throw.
const std::string& roles_of(const std::string& kind) {
  static std::map<std::string, std::string> cache;
  auto& r = cache[kind];
  if (r.empty()) r = layout_embed::LAYOUTS().at(kind).at("roles").get<std::string>();
  return r;
}

// "WLLLW" -> "W L3 W": runs of one letter, the count after it when above one.
std::string runs(const std::string& s) {
  std::string out;
  // The header has no increment: j runs to the end of the run that starts at i, and i then jumps
  // to j.
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    if (!out.empty()) out += ' ';
    out += s[i];
    if (j - i > 1) out += std::to_string(j - i);
    i = j;
  }
  return out;
}

// Both letters mark bytes of sound. Their counts, checked below, add up to 1311 in either layout:
// 1222 + 89 for qx9 and 1243 + 68 for qx6.
bool is_sound(char c) { return c == 'W' || c == 'T'; }

}  // namespace

// ordered_json keeps members in the order they were inserted. A container sorted by key would put
// "qx6" before "qx9" and fail here.
TEST(Layouts, KeysInStoredOrder) {
  const auto& all = layout_embed::LAYOUTS();
  std::vector<std::string> kinds;
  for (auto it = all.begin(); it != all.end(); ++it) kinds.push_back(it.key());
  EXPECT_EQ(kinds, (std::vector<std::string>{"qx9", "qx6"}));
  const std::vector<std::string> qx9_keys = {
      "frame_bytes", "frame_sectors", "pixels",        "geom",    "sig_ofs",
      "fmt_ofs",     "fmt",           "io_extra",      "version", "block_samples",
      "len_min",     "len_max",       "roles"};
  std::vector<std::string> qx6_keys = qx9_keys;
  // Index 8 is the place of "version", so "pal_entries" lands between "io_extra" and "version".
  qx6_keys.insert(qx6_keys.begin() + 8, "pal_entries");
  for (auto [kind, want] : {std::pair{"qx9", qx9_keys}, std::pair{"qx6", qx6_keys}}) {
    std::vector<std::string> got;
    const auto& lay = all.at(kind);
    for (auto it = lay.begin(); it != lay.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, want) << kind;
    // Both shapes cover the same number of pixels: 124 x 108 and 144 x 93 are each 13392.
    EXPECT_EQ(lay["geom"].dump(), R"({"A":[124,108,66,52],"B":[144,93,56,59]})");
  }
  EXPECT_EQ(all["qx9"]["fmt"].dump(), R"({"A":32,"B":33})");
  EXPECT_EQ(all["qx6"]["fmt"].dump(), R"({"A":16,"B":17})");
  // The signature starts at the first X of the role string, one past the last T: 14894 + 1 here
  // and 15022 + 1 for qx6. LetterCountsAndPlaces pins those neighbours.
  EXPECT_EQ(all["qx9"]["sig_ofs"], 14895);
  EXPECT_EQ(all["qx6"]["sig_ofs"], 15023);
  EXPECT_EQ(all["qx9"]["version"], 4);
  EXPECT_EQ(all["qx6"]["version"], 1);
  EXPECT_EQ(all["qx6"]["pal_entries"], 80);
}

TEST(Layouts, LetterCountsAndPlaces) {
  struct Row {
    char letter;
    int qx9, qx6;
  };
  // The counts of each kind add up to 15360, the length of the string, so once each row matches
  // there is no room for a letter outside this table.
  const Row rows[] = {{'W', 1222, 1243}, {'T', 89, 68},  {'P', 0, 80}, {'L', 192, 240},
                      {'I', 13392, 13392}, {'X', 462, 334}, {'F', 1, 1},  {'N', 2, 2}};
  for (const char* kind : {"qx9", "qx6"}) {
    const std::string& r = roles_of(kind);
    ASSERT_EQ(r.size(), 15360u) << kind;
    std::map<char, int> count;
    for (char c : r) ++count[c];
    int total = 0;
    for (const auto& row : rows) {
      int want = std::string(kind) == "qx9" ? row.qx9 : row.qx6;
      // operator[] yields 0 for a letter that did not occur, which is what the P row wants for
      // qx9.
      EXPECT_EQ(count[row.letter], want) << kind << " " << row.letter;
      total += want;
    }
    EXPECT_EQ(total, 15360);
  }
  struct Place {
    const char* kind;
    char letter;
    bool first;  // else the last
    size_t offset;
  };
  const Place places[] = {
      {"qx9", 'T', true, 14806}, {"qx9", 'T', false, 14894}, {"qx9", 'L', false, 208},
      {"qx9", 'I', true, 210},   {"qx9", 'I', false, 14805}, {"qx9", 'X', true, 14895},
      {"qx6", 'T', true, 14955}, {"qx6", 'T', false, 15022}, {"qx6", 'L', false, 356},
      {"qx6", 'I', true, 357},   {"qx6", 'I', false, 14954}, {"qx6", 'X', true, 15023},
  };
  for (const auto& p : places) {
    const std::string& r = roles_of(p.kind);
    EXPECT_EQ(p.first ? r.find(p.letter) : r.rfind(p.letter), p.offset) << p.kind << " " << p.letter;
  }
  const std::string& r9 = roles_of("qx9");
  const std::string& r6 = roles_of("qx6");
  for (const auto* r : {&r9, &r6}) {
    EXPECT_EQ(r->substr(15357), "FNN");
    EXPECT_EQ((*r)[0], 'W');
  }
}

// The role strings are compared as run-length text, piece by piece. The blanks at the ends of the
// pieces keep a run from matching in part: "L11 " cannot match the start of "L110".
TEST(Layouts, BeginAndEndRuns) {
  struct Case {
    const char* kind;
    const char* begin;
    const char* middle;
    const char* end;
  };
  const Case cases[] = {
      {"qx9", "W L11 W L12 W L11 W L12 W L11 W L12 W L11 W L12 W L12 W L11 ",
       " W L12 W L11 W L8 W I12 W I11 W I12 ", " W I12 W I11 W I12 W I5 T89 X462 F N2"},
      {"qx6",
       "W P L3 P L3 W P L3 P L3 P W L3 P L3 P L W L2 P L3 P L2 W L P L3 P L3 W ",
       " P L3 P L3 P W L3 P L3 P L W L2 I4 W I11 W I12 ", " W I12 W I11 W I12 W I6 T68 X334 F N2"},
  };
  for (const auto& c : cases) {
    const std::string text = runs(roles_of(c.kind));
    // With position 0, rfind tries that offset alone, so this is a test for a prefix.
    EXPECT_EQ(text.rfind(c.begin, 0), 0u) << c.kind << ": " << text.substr(0, 200);
    EXPECT_NE(text.find(c.middle), std::string::npos) << c.kind;
    const std::string end = c.end;
    // A text shorter than the wanted end would make the unsigned subtraction below wrap, so the
    // test stops here.
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << c.kind;
  }
}

TEST(Layouts, SectorsBeginAndEndWithSoundSlots) {
  for (const char* kind : {"qx9", "qx6"}) {
    const std::string& r = roles_of(kind);
    for (size_t s = 0; s < 30; ++s) {
      EXPECT_TRUE(is_sound(r[s * 512])) << kind << " sector " << s;
      // The last sector ends with the format byte and the sample count (FNN), so its final byte is
      // no sound slot.
      if (s < 29) {
        EXPECT_TRUE(is_sound(r[s * 512 + 511])) << kind << " sector " << s;
      }
    }
  }
  // Sector 29 starts at 29 * 512 = 14848, inside the T run of qx9 (14806 to 14894). In qx6 the
  // first T comes later, at 14955.
  EXPECT_EQ(roles_of("qx9")[29 * 512], 'T');
}

// Sectors of picture bytes only, with no slow slot and no pause: the slots follow a formula.
TEST(Layouts, PlainPictureSectorsFollowTheSlotFormula) {
  // Indexed by sector number, so the sectors left out below still need an entry here to keep the
  // others in place.
  const std::vector<int> qx9_phase = {-8,  -8,  -18, -8,  -18, -10, -20, -10, -20, -12,
                                      -2,  -12, -4,  -24, -16, -6,  -16, -8,  -58, -20,
                                      -10, -20, -12, -2,  -12, -4,  -14, -4,  -14};
  const std::vector<int> qx6_phase = {-8,  -16, -8,  -18, -8,  -18, -10, -20, -10, -20,
                                      -12, -2,  -12, -14, -6,  -16, -6,  -16, -44, -10,
                                      -20, -10, -20, -12, -2,  -12, -4,  -14, -4,  -14};
  std::vector<int> qx9_sectors, qx6_sectors;
  for (int s = 1; s <= 27; ++s)
    if (s != 17 && s != 18) qx9_sectors.push_back(s);
  for (int s = 1; s <= 28; ++s)
    if (s != 12 && s != 17 && s != 18) qx6_sectors.push_back(s);
  ASSERT_EQ(qx9_sectors.size(), 25u);
  ASSERT_EQ(qx6_sectors.size(), 25u);
  struct Case {
    const char* kind;
    const std::vector<int>* sectors;
    const std::vector<int>* phase;
  };
  for (const Case& c : {Case{"qx9", &qx9_sectors, &qx9_phase}, Case{"qx6", &qx6_sectors, &qx6_phase}}) {
    const std::string& r = roles_of(c.kind);
    for (int s : *c.sectors) {
      std::set<int> want = {0, 511};
      // Slots lie 226/18, about 12.6 bytes, apart, which gives the picture runs of 11 and 12
      // bytes. In qx9 sector 1 the phase is -8, so j = 1 gives 226 / 18 = 12, j = 2 gives 452 / 18
      // = 25 and j = 40 gives 9040 / 18 = 502. The dividend stays positive, so the division rounds
      // down.
      for (int j = 1; j <= 40; ++j) want.insert((226 * j + (*c.phase)[s] + 8) / 18);
      std::set<int> got;
      int pictures = 0;
      for (int o = 0; o < 512; ++o) {
        char l = r[s * 512 + o];
        if (l == 'W') {
          got.insert(o);
        } else if (l == 'I') {
          ++pictures;
        } else {
          ADD_FAILURE() << c.kind << " sector " << s << " offset " << o << ": " << l;
        }
      }
      EXPECT_EQ(got, want) << c.kind << " sector " << s;
      // Forty formula slots and the two ends make 42, and the other 470 bytes of the 512 are
      // picture. Fewer than 42 would mean that two slots fell on one offset.
      EXPECT_EQ(got.size(), 42u);
      EXPECT_EQ(pictures, 470);
    }
  }
}

TEST(LayoutFile, ExactTextAndRoundTrip) {
  const std::string dir = testutil::fresh_dir("layout_file");
  for (auto [kind, length] : {std::pair{"qx9", 15641u}, std::pair{"qx6", 15660u}}) {
    const std::string work = paths::join(dir, kind);
    paths::make_dirs(work);
    // A file is already there, so a version that kept an existing layout.json would fail the
    // checks on the text.
    paths::write_file(paths::join(work, "layout.json"), "old contents that get replaced");
    const auto& lay = layout_embed::LAYOUTS()[kind];
    std::string path = convlib::layout_file(lay, std::nullopt, work);
    EXPECT_EQ(path, paths::join(work, "layout.json"));
    std::string text;
    ASSERT_TRUE(paths::read_file(path, &text));
    EXPECT_EQ(text.size(), length) << kind;
    EXPECT_EQ(text.rfind("{\"frame_bytes\": 15360, \"frame_sectors\": 30, \"pixels\": 13392, "
                         "\"geom\": {\"A\": [124, 108, 66, 52], \"B\": [144, 93, 56, 59]}, ",
                         0),
              0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = ordered_json::parse(text);
    EXPECT_EQ(back, lay);
    EXPECT_EQ(back.dump(), lay.dump());  // same member order
    // An empty path counts as none.
    EXPECT_EQ(convlib::layout_file(lay, std::string(), work), path);
  }
}

TEST(LayoutFile, GivenPathIsReturnedAndNothingWritten) {
  const std::string dir = testutil::fresh_dir("layout_file_given");
  EXPECT_EQ(convlib::layout_file(layout_embed::LAYOUTS()["qx9"], std::string("my.json"), dir),
            "my.json");
  EXPECT_FALSE(paths::exists(paths::join(dir, "layout.json")));
}

TEST(LayoutText, EscapesAndSeparators) {
  ordered_json v = ordered_json::object();
  v["z"] = "\xc3\xa9\"\n";
  v["a"] = ordered_json::array({1, -2, ordered_json::object(), ordered_json::array(), nullptr, true});
  v["f"] = 1.5;
  EXPECT_EQ(layout_embed::layout_text(v),
            R"({"z": "\u00e9\"\n", "a": [1, -2, {}, [], null, true], "f": 1.5})");
}

TEST(FindLayout, BuiltInWithoutGivenAndFileWhenGiven) {
  // With no path given, the built-in layout is returned and path stays empty; when a file is read,
  // path names it.
  auto f = convlib::find_layout("qx6", std::nullopt, {"nowhere/qx6_layout.json"}, "qx6conv");
  EXPECT_FALSE(f.path);
  EXPECT_EQ(f.lay, layout_embed::LAYOUTS()["qx6"]);

  const std::string dir = testutil::fresh_dir("find_layout");
  const std::string file = paths::join(dir, "mine.json");
  // The trailing CR LF must not disturb the parser. The content is far from a usable layout, which
  // shows that the lookup does not check its members.
  paths::write_file(file, "{\"roles\": \"W\", \"frame_bytes\": 1}\r\n");
  f = convlib::find_layout("qx9", file, {}, "qx9conv");
  ASSERT_TRUE(f.path);
  EXPECT_EQ(*f.path, file);
  EXPECT_EQ(f.lay["frame_bytes"], 1);

  // A kind without a built-in layout goes to the first existing candidate.
  f = convlib::find_layout("qx7", std::nullopt, {paths::join(dir, "none.json"), file}, "qx7conv");
  ASSERT_TRUE(f.path);
  EXPECT_EQ(*f.path, file);
}

TEST(FindLayoutDeathTest, Failures) {
  const std::string dir = testutil::fresh_dir("find_layout_bad");
  const std::string bad_ascii = paths::join(dir, "bad_ascii.json");
  // The first byte beyond ASCII is the twelfth, counted from 1, after {"roles": and the opening
  // quote. The expected message names that position.
  paths::write_file(bad_ascii, "{\"roles\": \"\xe3\x81\x82\"}");
  const std::string bad_json = paths::join(dir, "bad_json.json");
  paths::write_file(bad_json, "{\"roles\": ");
  const std::string huge = paths::join(dir, "huge.json");
  // This is valid JSON grammar, but the number is too large for a double, so it gets a message of
  // its own instead of the general one for unreadable JSON.
  paths::write_file(huge, "{\"frame_bytes\": 1e999999}");
  struct Case {
    std::string kind;
    std::optional<std::string> given;
    std::vector<std::string> cands;
    std::string message;
  };
  const Case cases[] = {
      {"qx9", std::string("missing.json"), {}, "^qx9_layout.json が見つかりません: missing.json\n$"},
      {"qx9", std::string(""), {}, "^qx9_layout.json が見つかりません: \n$"},
      {"qx7", std::nullopt, {paths::join(dir, "none")},
       "^qx7_layout.json が見つかりません。qx7conv と同じフォルダに置くか、--layout で指定してください\n$"},
      {"qx6", bad_ascii, {}, "bad_ascii.json: .*ASCII 以外の文字があります \\(12 バイト目\\)"},
      {"qx6", bad_json, {}, "bad_json.json: .*JSON として読めません"},
      {"qx9", huge, {}, "huge.json: レイアウトファイルの数 1e999999 は大きすぎます\n$"},
      {"qx6", dir, {}, "find_layout_bad: レイアウトファイルを読めません"},
  };
  // find_layout ends the process on failure, so EXPECT_EXIT runs each case in a child. The message
  // is a regular expression matched against the error stream, hence the escaped brackets; the
  // cases with ^ and $ pin the whole output.
  for (const auto& c : cases)
    EXPECT_EXIT(convlib::find_layout(c.kind, c.given, c.cands, c.kind + "conv"),
                testing::ExitedWithCode(1), c.message)
        << c.message;
}

TEST(FindLayout, ConvertersReportANumberBeyondDoubleRange) {
  // Through --layout of both converters: a message naming the file and status 1 before
  // anything else happens, not an abort.
  const std::string dir = testutil::fresh_dir("find_layout_huge");
  const std::string huge = paths::join(dir, "huge.json");
  paths::write_file(huge, "{\"frame_bytes\": 1, \"block_samples\": 1e999999}");
  for (const char* fmt : {"qx9", "qx6"}) {
    // clip.mkv is not created, so a converter that looked at the clip before the layout would
    // print a different error.
    auto r = testutil::run_qxm({fmt, paths::join(dir, "clip.mkv"), "--layout", huge}, dir);
    EXPECT_EQ(r.status, 1) << fmt;
    EXPECT_EQ(r.err, huge + ": レイアウトファイルの数 1e999999 は大きすぎます\n") << fmt;
    // The one entry is huge.json: the run leaves no work folder or output behind.
    EXPECT_EQ(paths::list_dir(dir).size(), 1u) << fmt;
  }
}
