// The sound stream: a lead-in of silence, then samples pulled from their source through a
// bounded window as the blocks take them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/soundstream.h"

namespace {

uint8_t value(uint64_t i) { return static_cast<uint8_t>((i * 31 + i / 251) % 253); }

// A source of value(0), value(1), ... in pieces of the sizes in `sizes` (repeated), counting
// the samples it has given.
soundstream::Source counting_source(std::vector<size_t> sizes, uint64_t* given) {
  return [sizes, given, k = size_t(0)](std::string& piece) mutable {
    piece.resize(sizes[k++ % sizes.size()]);
    for (auto& c : piece) c = static_cast<char>(value((*given)++));
    return true;
  };
}

}  // namespace

TEST(SoundStream, ReadsInOrderAcrossPiecesGapsAndTheEnd) {
  constexpr uint64_t TOTAL = 100000;
  uint64_t given = 0;
  soundstream::Samples s(TOTAL, counting_source({7, 4096, 1, 30000, 333}, &given), "unused");
  EXPECT_EQ(s.size(), TOTAL);
  EXPECT_EQ(given, 0u);  // nothing is read before it is asked for
  struct Read {
    uint64_t pos;
    size_t n, got;
  };
  const Read reads[] = {
      {0, 1310, 1310},        // across the first pieces
      {0, 1310, 1310},        // the same again
      {1000, 5000, 5000},     // back into the last read, and on
      {6000, 0, 0},           // nothing
      {40000, 1310, 1310},    // a gap: the pieces between are passed over
      {41310, 30001, 30001},  // larger than any piece
      {99000, 1310, 1000},    // cut at the end
      {99999, 5, 1},
      {TOTAL, 5, 0},          // past the end
      {TOTAL + 7, 5, 0},
  };
  for (const auto& r : reads) {
    std::vector<uint8_t> got(r.n + 1, 0xEE);
    ASSERT_EQ(s.read(r.pos, r.n, got.data()), r.got) << r.pos;
    for (size_t i = 0; i < r.got; ++i) ASSERT_EQ(got[i], value(r.pos + i)) << r.pos << "+" << i;
    EXPECT_EQ(got[r.got], 0xEE) << r.pos;
    // The source is asked for no more than the read needs (one piece beyond at most).
    EXPECT_LE(given, std::max<uint64_t>(r.pos + r.got, 1) + 30000) << r.pos;
  }
  // Before the window: the blocks never go back.
  uint8_t b;
  EXPECT_THROW(s.read(50000, 1, &b), std::logic_error);
}

TEST(SoundStream, AnEndlessSoundCostsOnlyTheWindow) {
  // Some 35 years of sound at 15700 Hz: reading blocks far into it holds only a piece or two.
  uint64_t given = 0;
  soundstream::Samples s(uint64_t(1) << 44, counting_source({65536}, &given), "unused");
  std::vector<uint8_t> blk(1310);
  for (uint64_t b = 0; b < 2000; ++b) {
    ASSERT_EQ(s.read(b * 1310, 1310, blk.data()), 1310u);
    ASSERT_EQ(blk[1309], value(b * 1310 + 1309)) << b;
  }
  EXPECT_LT(given, 2000u * 1310 + 65536);
}

TEST(SoundStream, LeadInThenSamples) {
  soundstream::Stream st;
  st.lead = 3;
  st.wav = std::string("abcde");
  EXPECT_EQ(st.size(), 8);
  uint8_t got[10];
  ASSERT_EQ(st.read(1, 10, got), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 7), "\x80\x80" "abcde");
  ASSERT_EQ(st.read(7, 2, got), 1u);
  EXPECT_EQ(got[0], 'e');
  EXPECT_EQ(st.read(8, 2, got), 0u);
  EXPECT_EQ(st.at(2), 128);
  EXPECT_EQ(st.at(3), 'a');
  EXPECT_EQ(st.at(8), 128);  // past the end
  // A lead-in at the 64-bit limit: silence only, never a sample of the WAV.
  st.lead = INT64_MAX;
  EXPECT_EQ(st.size(), INT64_MAX);
  ASSERT_EQ(st.read(INT64_MAX - 2, 5, got), 2u);
  EXPECT_EQ(got[0], 128);
  EXPECT_EQ(got[1], 128);
}

TEST(SoundStreamDeathTest, ASourceThatFailsOrRunsDryStopsTheRun) {
  const std::pair<const char*, soundstream::Source> cases[] = {
      {"fails", [n = 0](std::string& p) mutable { p.assign(100, 'x'); return ++n < 3; }},
      {"runs dry", [n = 0](std::string& p) mutable { p.assign(++n < 3 ? 100 : 0, 'x'); return true; }},
  };
  for (const auto& [name, source] : cases) {
    soundstream::Samples s(1000, source, "s.wav: WAV のデータを読めません");
    uint8_t buf[150];
    ASSERT_EQ(s.read(0, 150, buf), 150u) << name;  // the first two pieces are there
    EXPECT_EXIT(s.read(150, 100, buf), ::testing::ExitedWithCode(1),
                "^s.wav: WAV のデータを読めません\n$")
        << name;
  }
}
