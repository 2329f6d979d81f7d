// The QXM container (slot map, strict WAV reader, writer) and the YJK encoder.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>

#include "common/loop_pool.h"
#include "common/paths.h"
#include "qxm/qxm8conv.h"
#include "qxm/qxmconv.h"
#include "qxm_files.h"
#include "test_util.h"

using namespace qxmfiles;

namespace {

using Bytes = std::vector<uint8_t>;

// A pixel converter that only places bytes: each pixel's red value.
Bytes red_only(const uint8_t* rgb, int W, int H) {
  // Gives one byte per pixel in row-major order, so picture slot k of a packed block must hold the
  // red byte of pixel k. This makes a misplaced byte visible without involving a real encoder.
  Bytes v(static_cast<size_t>(W) * H);
  for (size_t i = 0; i < v.size(); ++i) v[i] = rgb[3 * i];
  return v;
}

// Fixture for the packing tests. Each test works in its own folder on a movie path `out` that
// repeated packs within the test overwrite, so a later read_all(out) sees the last successful pack
// only.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the running test's name, so two tests of this fixture do not share files.
    dir = testutil::fresh_dir(std::string("qxm_writer_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    out = paths::join(dir, "MOVIE.QXM");
  }
  // Frame files of W x H noise; returns the paths and keeps the red channels.
  std::vector<std::string> frames(int n, int W, int H, std::vector<Bytes>* reds = nullptr) {
    // Files are named img_1.bmp, img_2.bmp and so on in the test's folder, and the noise seed
    // depends only on the index. A second call therefore overwrites the earlier files, with
    // identical bytes if the size is unchanged.
    std::vector<std::string> files;
    for (int b = 0; b < n; ++b) {
      Bytes rgb = noise(static_cast<size_t>(W) * H * 3, 100 + b);
      std::string p = paths::join(dir, "img_" + std::to_string(b + 1) + ".bmp");
      write_bmp(p, W, H, rgb);
      files.push_back(p);
      if (reds) reds->push_back(red_only(rgb.data(), W, H));
    }
    return files;
  }
  std::string pack_out(const std::vector<std::string>& files, const std::optional<std::string>& wav,
                       const std::string& asp, int W, int H,
                       const std::map<std::string, int>& fmt = qxmconv::FMT) {
    ::testing::internal::CaptureStdout();
    // Packs with red_only and returns what pack printed. `asp` is the shape key, "A" or "B" in
    // these tests, and `fmt` is the table that turns it into the format byte.
    qxmconv::pack(files, wav, out, asp, W, H, red_only, fmt);
    return ::testing::internal::GetCapturedStdout();
  }
  std::string dir, out;
};

}  // namespace

// Compares the production slot map with the independently written closed forms of the fixtures,
// then checks that the two slot lists together tile the block without overlap.
TEST(SlotMap, ClosedFormsAndCoverage) {
  const qxmconv::SlotMap m = qxmconv::layout();
  // The sizes add up to 1330 + 13568 = 14898, which is why the used offsets end at 14897. They are
  // asserted first because the loops below index by these counts.
  ASSERT_EQ(m.pcm_pos.size(), 1330u);
  ASSERT_EQ(m.img_pos.size(), 13568u);
  for (int i = 0; i < 1330; ++i) ASSERT_EQ(m.pcm_pos[i], pcm_offset(i)) << "sound slot " << i;
  for (int k = 0; k < 13568; ++k) ASSERT_EQ(m.img_pos[k], img_offset(k)) << "picture slot " << k;
  EXPECT_TRUE(std::is_sorted(m.pcm_pos.begin(), m.pcm_pos.end()));
  EXPECT_TRUE(std::is_sorted(m.img_pos.begin(), m.img_pos.end()));
  // Counts the owners of each offset. Offsets 0 to 14897 need exactly one, sound or picture; 14898
  // to 15359 need none, because the gap and the block's closing bytes live there.
  std::vector<int> seen(15360, 0);
  for (int o : m.pcm_pos) ++seen[o];
  for (int o : m.img_pos) ++seen[o];
  for (int o = 0; o < 15360; ++o) ASSERT_EQ(seen[o], o <= 14897 ? 1 : 0) << "offset " << o;
  // Steps between sound slots: 12 inside a line, 8 into the next line, 1 in the tail.
  EXPECT_EQ(m.pcm_pos[12] - m.pcm_pos[11], 8);
  // A line is 11 steps of 12 plus one of 8, so 140 bytes: 12 sound and 128 picture. 106 such lines
  // hold 1272 sound slots and end at 106 x 140 = 14840, where the last 58 sound slots follow one
  // another up to 14897.
  EXPECT_EQ(m.pcm_pos[1272], 14840);
  EXPECT_EQ(m.pcm_pos[1329], 14897);
  // 13392 is the pixel count of both movie shapes, 124 x 108 and 144 x 93, so this is the first
  // picture slot that a full frame leaves unused.
  EXPECT_EQ(m.img_pos[13392], 14648);
}

TEST(Yjk, TableOfGroups) {
  // One group of four neighbouring pixels with the four bytes expected from each method. The
  // expectations are fixed values, so any change in rounding or search order of the encoder shows
  // up here.
  struct Row {
    std::vector<std::array<int, 3>> px;
    Bytes simple, best;
  };
  const std::array<int, 3> K{0, 0, 0}, Wh{255, 255, 255}, Gr{128, 128, 128}, R{255, 0, 0},
      Gn{0, 255, 0}, Bl{0, 0, 255};
  const std::vector<Row> rows = {
      {{K, K, K, K}, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
      {{Wh, Wh, Wh, Wh}, {0xDC, 0xD8, 0xDC, 0xD8}, {0xE4, 0xE0, 0xE4, 0xE0}},
      {{Gr, Gr, Gr, Gr}, {0x72, 0x70, 0x72, 0x70}, {0x72, 0x70, 0x72, 0x70}},
      {{R, R, R, R}, {0x39, 0x3F, 0x38, 0x3B}, {0x40, 0x47, 0x47, 0x42}},
      {{Bl, Bl, Bl, Bl}, {0x79, 0x7E, 0x79, 0x7E}, {0x80, 0x86, 0x80, 0x86}},
      {{R, Gn, Bl, Wh}, {0x3A, 0x18, 0x7A, 0xD8}, {0x3A, 0x80, 0x02, 0xE8}},
  };
  // All six groups in one frame of 12 x 2 pixels, three groups per row: groups are
  // independent and never span two rows.
  Bytes frame;
  // Rows of the table are laid end to end, so entries 0 to 2 form the upper pixel row of 12 and
  // entries 3 to 5 the lower one.
  for (const auto& r : rows)
    for (const auto& p : r.px) frame.insert(frame.end(), p.begin(), p.end());
  Bytes want_simple, want_best;
  for (const auto& r : rows) {
    want_simple.insert(want_simple.end(), r.simple.begin(), r.simple.end());
    want_best.insert(want_best.end(), r.best.begin(), r.best.end());
  }
  EXPECT_EQ(qxmconv::to_yjk(frame.data(), 12, 2, "simple"), want_simple);
  EXPECT_EQ(qxmconv::to_yjk(frame.data(), 12, 2, "best"), want_best);
  // A method name other than "simple" falls through to the best method instead of being refused.
  EXPECT_EQ(qxmconv::to_yjk(frame.data(), 12, 2, "anything else"), want_best);
  // Encodes each group again as a picture of 4 x 1. Getting the same bytes as inside the frame
  // shows that neighbouring groups have no influence.
  for (size_t i = 0; i < rows.size(); ++i) {
    Bytes g;
    for (const auto& p : rows[i].px) g.insert(g.end(), p.begin(), p.end());
    EXPECT_EQ(qxmconv::to_yjk(g.data(), 4, 1, "simple"), rows[i].simple) << "row " << i;
    EXPECT_EQ(qxmconv::to_yjk(g.data(), 4, 1, "best"), rows[i].best) << "row " << i;
  }
}

TEST_F(Writer, BlocksCarryPicturesSoundOneBlockLateAndTheTail) {
  const int nf = 3;
  std::vector<Bytes> reds;
  auto files = frames(nf, 124, 108, &reds);
  // 3 x 1310 + 5 = 3935 samples. Block 0 carries silence, so blocks 1 to 3 take samples 0 to 3929
  // and no block is left for the rest.
  const Bytes samples = noise(1310 * nf + 5, 7);  // the last 5 samples are dropped
  const std::string wav = paths::join(dir, "img.wav");
  write_wav(wav, samples, 1, 15700, SF_FORMAT_PCM_U8);
  std::string printed = pack_out(files, wav, "A", 124, 108);

  const Bytes f = read_all(out);
  ASSERT_EQ(f.size(), static_cast<size_t>(nf + 1) * 15360);
  // The 11 bytes at the end of each block, with 16-bit values low byte first: 0x7C is width 124,
  // 0x6C is height 108, and 0x1E, 0x05 is 0x051E = 1310. The format byte appears twice.
  const Bytes tail = {'Q', '5', 0x00, 0x02, 0x7C, 0x00, 0x6C, 0x00, 0x00, 0x1E, 0x05};
  for (int b = 0; b <= nf; ++b) {
    const size_t base = static_cast<size_t>(b) * 15360;
    Bytes pic = block_picture(f, b, 13568);
    // 124 x 108 fills 13392 of the 13568 picture slots. The other 176 must stay zero, and so must
    // the whole picture of the closing block.
    Bytes want_pic(13568, 0);
    if (b < nf) std::copy(reds[b].begin(), reds[b].end(), want_pic.begin());
    EXPECT_EQ(pic, want_pic) << "block " << b;
    Bytes snd = block_sound(f, b, 1330);
    Bytes want_snd(1330, 0);
    // Block 0 is filled with 0x80, the mid level of unsigned 8-bit sound. Block 2, for example,
    // starts at sample 1310. Slots 1310 to 1329 stay zero because a block takes only 1310 samples.
    for (int j = 0; j < 1310; ++j) want_snd[j] = b == 0 ? 0x80 : samples[(b - 1) * 1310 + j];
    EXPECT_EQ(snd, want_snd) << "block " << b;
    EXPECT_EQ(Bytes(f.begin() + base + 15349, f.begin() + base + 15360), tail) << "block " << b;
    // The bytes between the last sound slot and the closing 11 bytes belong to nothing and must be
    // zero, not leftovers of an earlier block.
    for (int o = 14898; o < 15349; ++o) ASSERT_EQ(f[base + o], 0) << "block " << b << " @" << o;
  }
  // The whole text is compared, so the summary still counts all 3935 samples although five were
  // dropped. 61440 bytes are 120 sectors of 512, or 30 per block.
  EXPECT_EQ(printed,
            "\r  1/4\r  4/4\n"
            + out + ": 4:3 124x108, 3 frames + 1, 4 blocks x 15360 bytes = 61440 bytes (120 sectors)\n"
            "  audio: 3935 samples (0.3s), video 0.3s (11.9845 fps)\n"
            "  ※ SD カード上で連続したクラスタに置く必要があります (フォーマット直後にコピー等)\n");
}

TEST_F(Writer, SignatureAndFormatBytePerShapeAndTable) {
  struct Case {
    std::string asp;
    int W, H;
    bool scr8;
    Bytes tail;
  };
  // The format byte is 0 for shape A and 1 for shape B, and the SCREEN8 table adds 2. Width and
  // height come from the arguments, not from the shape key.
  const std::vector<Case> cases = {
      {"A", 124, 108, false, {'Q', '5', 0x00, 0x02, 0x7C, 0x00, 0x6C, 0x00, 0x00, 0x1E, 0x05}},
      {"B", 144, 93, false, {'Q', '5', 0x01, 0x02, 0x90, 0x00, 0x5D, 0x00, 0x01, 0x1E, 0x05}},
      {"A", 124, 108, true, {'Q', '5', 0x02, 0x02, 0x7C, 0x00, 0x6C, 0x00, 0x02, 0x1E, 0x05}},
      {"B", 144, 93, true, {'Q', '5', 0x03, 0x02, 0x90, 0x00, 0x5D, 0x00, 0x03, 0x1E, 0x05}},
  };
  for (const auto& c : cases) {
    auto files = frames(1, c.W, c.H);
    // Both tables use the same keys, so only the table passed decides between the SCREEN12 and
    // SCREEN8 format bytes. The pixel converter plays no part in it.
    pack_out(files, std::nullopt, c.asp, c.W, c.H, c.scr8 ? qxm8conv::FMT8 : qxmconv::FMT);
    const Bytes f = read_all(out);
    ASSERT_EQ(f.size(), 2u * 15360);
    for (size_t b = 0; b < 2; ++b)
      EXPECT_EQ(Bytes(f.begin() + b * 15360 + 15349, f.begin() + (b + 1) * 15360), c.tail)
          << c.asp << (c.scr8 ? " SCREEN8" : " SCREEN12") << " block " << b;
  }
}

TEST_F(Writer, SoundPaddingAndSilence) {
  const int nf = 4;
  auto files = frames(nf, 8, 2);
  // 2 x 1310 + 3 = 2623 samples: blocks 1 and 2 are filled, block 3 gets three samples, and block
  // 4 gets none. That covers the full, partial and empty cases in one movie.
  const Bytes loud = noise(1310 * (nf - 2) + 3, 3);
  struct Case {
    const char* name;
    // An absent value and an empty one differ: the first passes no path to pack, the second a real
    // WAV file without samples. Both must give the same silent movie.
    std::optional<Bytes> wav;  // absent: no WAV at all
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"no wav", std::nullopt, "  audio: 0 samples (0.0s), video 0.3s (11.9845 fps)\n"},
      {"empty wav", Bytes{}, "  audio: 0 samples (0.0s), video 0.3s (11.9845 fps)\n"},
      {"short wav", loud, "  audio: 2623 samples (0.2s), video 0.3s (11.9845 fps)\n"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> wav;
    if (c.wav) {
      wav = paths::join(dir, "img.wav");
      write_wav(*wav, *c.wav, 1, 15700, SF_FORMAT_PCM_U8);
    }
    std::string printed = pack_out(files, wav, "A", 8, 2);
    EXPECT_NE(printed.find(c.summary), std::string::npos) << c.name << ": " << printed;
    const Bytes f = read_all(out);
    ASSERT_EQ(f.size(), static_cast<size_t>(nf + 1) * 15360) << c.name;
    // The stream: 1310 bytes of lead-in, then the WAV; each block padded with its own last byte,
    // or with 128 when it got nothing.
    Bytes stream(1310, 0x80);
    if (c.wav) stream.insert(stream.end(), c.wav->begin(), c.wav->end());
    for (int b = 0; b <= nf; ++b) {
      Bytes want(1310);
      size_t start = static_cast<size_t>(b) * 1310;
      // Number of stream bytes that fall into this block. For the short WAV the stream has 1310 +
      // 2623 = 3933 bytes, so block 3 starts at 3930 and has 3, while block 4 starts past the end
      // and has 0. The test on `start` also keeps the unsigned subtraction from wrapping.
      size_t have = start < stream.size() ? std::min<size_t>(1310, stream.size() - start) : 0;
      for (size_t j = 0; j < 1310; ++j)
        want[j] = j < have ? stream[start + j] : (have ? stream[start + have - 1] : 0x80);
      EXPECT_EQ(block_sound(f, b), want) << c.name << " block " << b;
      // The sample count in the closing bytes stays 1310 (0x051E) even for blocks that are partly
      // or wholly padding.
      EXPECT_EQ(f[b * 15360 + 15358], 0x1E);
      EXPECT_EQ(f[b * 15360 + 15359], 0x05);
    }
  }
  // The short WAV's last 3 samples open block nf - 1, followed by 1307 copies of the last.
  const Bytes f = read_all(out);
  // `out` still holds the movie of the last case, the short WAV, so the order of the cases matters
  // here.
  Bytes s3 = block_sound(f, nf - 1);
  EXPECT_TRUE(std::equal(loud.end() - 3, loud.end(), s3.begin()));
  EXPECT_EQ(std::count(s3.begin() + 3, s3.end(), loud.back()), 1307);
  EXPECT_EQ(block_sound(f, nf), Bytes(1310, 0x80));
}

TEST_F(Writer, ProgressEveryFiftyBlocksAndAtTheEnd) {
  auto one = frames(1, 8, 2);
  // A count is printed for blocks 1, 51, 101 and so on, and for the last block. With 50 frames,
  // block 51 is both a step and the last, yet is printed once. No frames at all still gives the
  // closing block.
  const std::vector<std::pair<size_t, std::string>> cases = {
      {0, "\r  1/1\n"},
      {1, "\r  1/2\r  2/2\n"},
      {50, "\r  1/51\r  51/51\n"},
      {120, "\r  1/121\r  51/121\r  101/121\r  121/121\n"},
  };
  for (const auto& [nf, progress] : cases) {
    // The same picture file is listed nf times, since only the number of blocks matters here.
    std::vector<std::string> files(nf, one[0]);
    std::string printed = pack_out(files, std::nullopt, "B", 8, 2);
    // Only the beginning is compared, because the summary lines follow the progress text.
    EXPECT_EQ(printed.substr(0, progress.size()), progress) << nf;
    EXPECT_EQ(read_all(out).size(), (nf + 1) * 15360) << nf;
  }
}

TEST_F(Writer, SummaryOfTheHundredFrameExample) {
  auto one = frames(1, 124, 108);
  const std::string wav = paths::join(dir, "img.wav");
  // 131000 = 100 x 1310 samples, exactly one block's worth per frame, so nothing is padded or
  // dropped after the silent first block.
  write_wav(wav, Bytes(131000, 0x90), 1, 15700, SF_FORMAT_PCM_U8);
  std::string printed = pack_out(std::vector<std::string>(100, one[0]), wav, "A", 124, 108);
  const std::string lines = printed.substr(printed.find('\n') + 1);
  // Video time counts the frames without the closing block: 100 / 11.9845 gives 8.3 s, whereas 101
  // would print 8.4. 1551360 bytes / 512 gives 3030 sectors.
  EXPECT_EQ(lines, out + ": 4:3 124x108, 100 frames + 1, 101 blocks x 15360 bytes = 1551360 "
                         "bytes (3030 sectors)\n"
                         "  audio: 131000 samples (8.3s), video 8.3s (11.9845 fps)\n"
                         "  ※ SD カード上で連続したクラスタに置く必要があります "
                         "(フォーマット直後にコピー等)\n");
}

// The frames are converted on several threads in batches; the file and the lines must not
// depend on how many. 150 frames span three batches, the last one partly filled.
TEST_F(Writer, SameMovieForAnyThreadCount) {
  constexpr int W = 124, H = 108, NF = 150;
  std::vector<std::string> files;
  std::vector<Bytes> rgbs;
  for (int b = 0; b < NF; ++b) {
    // The pixels are kept in memory so that the stored pictures can be checked against a direct
    // conversion below.
    rgbs.push_back(noise(static_cast<size_t>(W) * H * 3, 300 + b));
    files.push_back(paths::join(dir, "img_" + std::to_string(b + 1) + ".bmp"));
    write_bmp(files.back(), W, H, rgbs.back());
  }
  const std::string wav = paths::join(dir, "img.wav");
  write_wav(wav, noise(1310 * 90, 5), 1, 15700, SF_FORMAT_PCM_U8);
  // Real encoders are used here rather than red_only, since a converter that shares state between
  // calls would show only when it runs on several threads.
  const std::vector<std::pair<std::string, qxmconv::PixelConv>> encoders = {
      {"yjk best", [](const uint8_t* p, int w, int h) { return qxmconv::to_yjk(p, w, h, "best"); }},
      {"scr8 bayer4",
       [](const uint8_t* p, int w, int h) { return qxm8conv::to_scr8(p, w, h, "bayer4", 1.0); }},
  };
  for (const auto& [name, conv] : encoders) {
    SCOPED_TRACE(name);
    std::string first_lines;
    Bytes first_file;
    // The run on one thread has to come first: it fills first_lines and first_file, which the
    // other runs are compared with.
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      loop_pool::set_thread_count(threads);
      ::testing::internal::CaptureStdout();
      qxmconv::pack(files, wav, out, "A", W, H, conv);
      const std::string lines = ::testing::internal::GetCapturedStdout();
      const Bytes file = read_all(out);
      if (threads == 1) {
        ASSERT_EQ(file.size(), (NF + 1) * 15360u);
        // Checks the reference itself, frame by frame. Without this, a mistake common to all
        // thread counts, such as swapped frames, would pass the comparison.
        for (int b = 0; b < NF; ++b)
          ASSERT_EQ(block_picture(file, b, W * H), conv(rgbs[b].data(), W, H)) << b;
        first_lines = lines;
        first_file = file;
      } else {
        EXPECT_EQ(lines, first_lines);
        EXPECT_TRUE(file == first_file);
      }
    }
  }
  // Back to the default for the tests that follow in this process.
  loop_pool::set_thread_count(0);
  loop_pool::parallel_for(2, 1, [](size_t, size_t) {});
}

using WriterDeath = Writer;

// Each case differs from 15700 Hz, 8-bit, mono in one property. The float file gets another
// message, because it is refused for not being PCM before its form is considered.
TEST_F(WriterDeath, WavOfAnotherFormIsRejectedBeforeTheMovieExists) {
  auto files = frames(1, 8, 2);
  struct Case {
    const char* name;
    int channels, rate, subtype;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"16-bit", 1, 15700, SF_FORMAT_PCM_16, "WAV は 15700Hz 8bit モノラルにしてください: "},
      {"stereo", 2, 15700, SF_FORMAT_PCM_U8, "WAV は 15700Hz 8bit モノラルにしてください: "},
      {"44100 Hz", 1, 44100, SF_FORMAT_PCM_U8, "WAV は 15700Hz 8bit モノラルにしてください: "},
      {"15699 Hz", 1, 15699, SF_FORMAT_PCM_U8, "WAV は 15700Hz 8bit モノラルにしてください: "},
      {"float", 1, 15700, SF_FORMAT_FLOAT, "PCM の WAV ファイルではありません: "},
  };
  for (const auto& c : cases) {
    const std::string wav = paths::join(dir, std::string("bad ") + c.name + ".wav");
    write_wav(wav, Bytes(3000, 0x70), c.channels, c.rate, c.subtype);
    // The call runs in a child process and its standard error must match the whole pattern, so no
    // other text may be printed before or after the message.
    EXPECT_EXIT(qxmconv::pack(files, wav, out, "A", 8, 2, red_only),
                ::testing::ExitedWithCode(1), "^" + c.msg + wav + "\n$")
        << c.name;
    // The child writes to the same folder, so this would reveal a movie file created before the
    // sound was checked.
    EXPECT_FALSE(paths::exists(out)) << c.name;
  }
  // Not a WAV at all, and no file: a message naming the file.
  const std::string junk = paths::join(dir, "junk.wav");
  paths::write_file(junk, "RIFF....not a wave file at all");
  // Both files go straight to the reader. Only the beginning of the message is fixed; the reason
  // after the bracket may vary.
  for (const std::string& wav : {junk, paths::join(dir, "missing.wav")}) {
    EXPECT_EXIT(qxmconv::read_wav_u8(wav), ::testing::ExitedWithCode(1),
                "^WAV ファイルを読めません: " + wav + " \\(");
  }
}

TEST(StrictWav, ReturnsTheStoredBytes) {
  const std::string dir = testutil::fresh_dir("qxm_strict_wav");
  const std::string wav = paths::join(dir, "s.wav");
  // The odd count matters: a RIFF chunk of odd length is followed by a pad byte, which must not
  // come back as a 4002nd sample.
  const Bytes samples = noise(4001, 11);
  write_wav(wav, samples, 1, 15700, SF_FORMAT_PCM_U8);
  EXPECT_EQ(qxmconv::read_wav_u8(wav), samples);
}

// A frame that fails half-way leaves the earlier movie of that name byte for byte and no
// temporary file beside it: a partial movie is of no use to a player.
TEST_F(WriterDeath, BadFrameLeavesTheEarlierMovieWhole) {
  auto files = frames(4, 8, 2);
  // Makes the earlier movie from one frame. frames() rewrites img_1.bmp with the same bytes, so
  // the list in `files` stays valid.
  pack_out(frames(1, 8, 2), std::nullopt, "A", 8, 2);
  const Bytes earlier = read_all(out);
  ASSERT_EQ(earlier.size(), 2u * 15360);
  const std::string wrong = paths::join(dir, "img_3.bmp");
  // Overwrites the third frame with one of another width. From here on `files` itself holds a bad
  // frame at index 2, so the cases placed at index 1 also show that the first bad frame in order
  // is the one reported.
  write_bmp(wrong, 12, 2, noise(12 * 2 * 3, 1));
  const std::string gone = paths::join(dir, "gone.bmp"), junk = paths::join(dir, "junk.bmp");
  paths::write_file(junk, "BM not really");
  struct Case {
    size_t at;
    std::string file, msg;
  };
  const Case cases[] = {
      {2, wrong, "^" + wrong + ": 大きさ 12x2 が 8x2 と違います\n$"},
      {1, gone, "^" + gone + ": 画像を読めません"},
      {1, junk, "^" + junk + ": 画像を読めません"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Frame files that are no whole uncompressed 24-bit BMP: refused with what is wrong.
  for (const auto& b : qxmfiles::bad_frames(8, 2)) {
    const std::string f = paths::join(dir, b.name + ".bmp");
    paths::write_file(f, b.bytes);
    std::string msg = f + ": 画像を読めません (" + b.why + ")", re;
    // Escapes the characters that are special in a regular expression, turning "(" into "\(" for
    // instance, because the path and the reason must match literally. strchr also finds the
    // terminating zero, hence the extra test of `ch`.
    for (char ch : msg) re += std::string(std::strchr("()[]{}.*+?^$|\\", ch) && ch ? "\\" : "") + ch;
    all.push_back({1, f, "^" + re + "\n$"});
  }
  for (const auto& c : all) {
    auto list = files;
    list[c.at] = c.file;
    EXPECT_EXIT(qxmconv::pack(list, std::nullopt, out, "A", 8, 2, red_only),
                ::testing::ExitedWithCode(1), c.msg);
    // A pack that wrote directly into `out` would already have changed it by the time the bad
    // frame is reached.
    EXPECT_EQ(read_all(out), earlier) << c.file;
    // A name starting with a dot is taken as a leftover temporary file; the test's own files have
    // none.
    for (const auto& n : paths::list_dir(dir)) EXPECT_NE(n[0], '.') << n;
  }

  // Past the first batch, on several threads: the first bad frame in order is the one named,
  // though a later one in the same batch is converted at the same time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with its own threads
  std::vector<std::string> many(140, files[0]);
  // Both bad frames have different messages, so the pattern tells which one was reported: index
  // 100, even if the thread working on index 120 fails sooner.
  many[100] = wrong;
  many[120] = gone;
  EXPECT_EXIT(
      {
        loop_pool::set_thread_count(4);
        qxmconv::pack(many, std::nullopt, out, "A", 8, 2, red_only);
      },
      ::testing::ExitedWithCode(1), "^" + wrong + ": 大きさ 12x2 が 8x2 と違います\n$");
  EXPECT_EQ(read_all(out), earlier);
}

// A long sound: an 8-bit WAV of 100 MB (nearly two hours; past what the movie takes, its data
// is a hole in the file), packed under a limit of address space far below the sound's size. The
// blocks still carry the WAV's samples, read a piece at a time across several pieces, and the
// summary counts all of them.
TEST_F(WriterDeath, LongSoundInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit any address-space limit";
#endif
  constexpr size_t NF = 300;  // 301 blocks take 394310 stream bytes
  constexpr uint32_t TOTAL = 100000000;
  const std::vector<std::string> files(NF, frames(1, 8, 2)[0]);
  // 300 x 1310 samples are what blocks 1 to 300 take. The 777 beyond that keep the end of the real
  // noise clear of the last block.
  const Bytes head = noise(NF * 1310 + 777, 21);
  const std::string wav = paths::join(dir, "long.wav");
  write_wav(wav, head, 1, 15700, SF_FORMAT_PCM_U8);
  Bytes file = read_all(wav);
  // Finds the chunk name and steps over its 4 bytes and the 4-byte length, so `data` is the offset
  // of the first sample and data - 4 that of the length.
  const size_t data = std::search(file.begin(), file.end(), "data", "data" + 4) - file.begin() + 8;
  ASSERT_LT(data, 100u);
  // WAV header numbers are stored low byte first.
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The RIFF length at offset 4 counts everything after the first 8 bytes, so it is the final file
  // size minus 8. Both lengths have to agree with the size set by truncate below.
  put32(4, static_cast<uint32_t>(data - 8 + TOTAL));
  put32(data - 4, TOTAL);
  paths::write_file(wav, std::string(file.begin(), file.end()));
  // Lengthens the file without writing the added bytes, which read as zero. It must follow
  // write_file, which puts the short file in place.
  ASSERT_EQ(::truncate(wav.c_str(), static_cast<off_t>(data + TOTAL)), 0);

  // In the child: one thread, room for 48 MB more than it has when it starts.
  const auto pack_limited = [&] {
    loop_pool::set_thread_count(1);
    std::string status;
    paths::read_file("/proc/self/status", &status);
    // VmSize is given in units of 1024 bytes, hence the shift by 10.
    const rlim_t vm = std::stoul(status.substr(status.find("VmSize:") + 7)) << 10;
    rlimit lim;
    // 48 << 20 is about 50 million bytes, half of the 100 million samples, so loading the whole
    // sound at once cannot succeed. The limit is set just before pack so that start-up is not
    // counted.
    lim.rlim_cur = lim.rlim_max = vm + (48 << 20);
    setrlimit(RLIMIT_AS, &lim);
    ::testing::internal::CaptureStdout();
    qxmconv::pack(files, wav, out, "A", 8, 2, red_only);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The death test matches standard error, so the captured summary is sent there, starting at
    // the audio line to leave out progress and paths.
    std::cerr << printed.substr(printed.find("  audio: "));
    std::exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no threads of its own yet
  // 100000000 / 15700 gives 6369.4 s, the length of the whole sound, not of the part that the
  // movie takes. Video is 300 / 11.9845 = 25.0 s.
  EXPECT_EXIT(pack_limited(), ::testing::ExitedWithCode(0),
              "^  audio: 100000000 samples \\(6369.4s\\), video 25.0s ");
  const Bytes f = read_all(out);
  ASSERT_EQ(f.size(), (NF + 1) * 15360);
  EXPECT_EQ(block_sound(f, 0), Bytes(1310, 0x80));
  for (size_t b = 1; b <= NF; ++b)
    ASSERT_EQ(block_sound(f, b), Bytes(head.begin() + (b - 1) * 1310, head.begin() + b * 1310)) << b;
}

TEST_F(WriterDeath, PictureSizeOutsideTheBlockIsRejectedFirst) {
  auto files = frames(1, 8, 2);
  // 6 does not divide into groups of four pixels, 124 x 110 = 13640 exceeds the 13568 picture
  // slots, and a width of 0 gives no picture.
  for (auto [W, H] : {std::pair{6, 2}, std::pair{124, 110}, std::pair{0, 2}}) {
    // The WAV path names no file on purpose: if the sound were opened before the size was checked,
    // the message would be about the WAV instead.
    EXPECT_EXIT(qxmconv::pack(files, paths::join(dir, "missing.wav"), out, "A", W, H, red_only),
                ::testing::ExitedWithCode(1), "^画像の大きさ ")
        << W << "x" << H;
    EXPECT_FALSE(paths::exists(out));
  }
}

// ---- The qxm command on short clips ----

namespace {

// Lines of a run's standard output (progress lines kept as printed, with their returns).
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  size_t a = 0;
  // Text after the last line end is dropped, so "a\nb" gives only "a". Progress counts separated
  // by returns stay together in one line.
  for (size_t b; (b = s.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(s.substr(a, b - a));
  return v;
}

// Index of the first line equal to `line`, or -1.
int line_at(const std::vector<std::string>& v, const std::string& line) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == line) return static_cast<int>(i);
  return -1;
}

}  // namespace

TEST(QxmEndToEnd, WideClipWithSoundMatchesItsKeptFramesAndSound) {
  const std::string dir = testutil::fresh_dir("qxm_e2e_wide");
  const std::string clip = paths::join(dir, "wide.mkv");
  make_clip(clip, "testsrc2=size=320x180:rate=25", true, 2.0);
  const std::string base = paths::join(dir, "WIDE");
  auto r = testutil::run_qxm({"qxm", clip, "-o", base, "--keep"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  const int s1 = line_at(lines, "[1/3] 映像 → BMP");
  const int s2 = line_at(lines, "[2/3] 音声 → WAV (15700Hz 8bit mono)");
  const int s3 = line_at(lines, "[3/3] YJK 変換 + まとめ");
  // line_at gives -1 for a missing line, so s1 >= 0 together with the rising order proves that all
  // three steps were printed.
  EXPECT_TRUE(s1 >= 0 && s1 < s2 && s2 < s3) << r.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "完成: " + base + ".QXM");

  const std::string img = base + "_work/img";
  const size_t nf = expect_movie_matches(base + ".QXM", img, 144, 93, 1,
                                         [](const uint8_t* p, int W, int H) {
                                           return qxmconv::to_yjk(p, W, H, "best");
                                         });
  // 2 s at 11.9845 frames per second is 23.97 frames; the range leaves room for how the clip's
  // ends are rounded.
  EXPECT_GE(nf, 23u);
  EXPECT_LE(nf, 25u);
  EXPECT_NE(r.out.find(base + ".QXM: 16:9 144x93, " + std::to_string(nf) + " frames + 1, "),
            std::string::npos);

  // The simple method: the same file apart from picture bytes; the work folder goes.
  const std::string simple = paths::join(dir, "WIDES");
  // Run without --keep, which is why the work folder must be gone afterwards.
  auto r2 = testutil::run_qxm({"qxm", clip, "-o", simple, "--yjk", "simple"});
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_FALSE(paths::exists(simple + "_work"));
  EXPECT_EQ(lines_of(r2.out).back(), "完成: " + simple + ".QXM");
  const Bytes best_f = read_all(base + ".QXM"), simple_f = read_all(simple + ".QXM");
  ASSERT_EQ(best_f.size(), simple_f.size());
  // Marks the block offsets that belong to pictures. Bytes elsewhere, meaning sound, gap and
  // closing bytes, must not depend on the YJK method.
  std::vector<bool> is_pic(15360, false);
  for (int k = 0; k < 13568; ++k) is_pic[img_offset(k)] = true;
  size_t differ = 0;
  for (size_t i = 0; i < best_f.size(); ++i) {
    if (is_pic[i % 15360])
      differ += best_f[i] != simple_f[i];
    else
      ASSERT_EQ(best_f[i], simple_f[i]) << "offset " << i;
  }
  // Guards against an option that is accepted but ignored, which would make both movies equal.
  EXPECT_GT(differ, 0u);
  // Uses the frames kept by the first run, since the second run's were removed. Both runs take the
  // same clip, so the pictures they encode are the same.
  const auto frames = paths::numbered_files(img, "img_", ".bmp");
  int w, h;
  Bytes rgb = read_rgb(frames[0], &w, &h);
  EXPECT_EQ(block_picture(simple_f, 0, 144 * 93), qxmconv::to_yjk(rgb.data(), w, h, "simple"));
}

TEST(QxmEndToEnd, SilentRedClipHandChecked) {
  const std::string dir = testutil::fresh_dir("qxm_e2e_red");
  const std::string clip = paths::join(dir, "red.mkv");
  make_clip(clip, "color=c=0xFF0000:size=320x240:rate=25", false, 1.0);
  struct Case {
    std::string key;
    Bytes group;  // the bytes of every group of four pixels
    uint8_t fmt;
  };
  // Pure red: best YJK Y 8, J 23, K -8; SCREEN8 red level 7 alone (bayer4 cannot move it).
  const std::vector<Case> cases = {{"qxm", {0x40, 0x47, 0x47, 0x42}, 0}, {"qxm8", {28, 28, 28, 28}, 2}};
  for (const auto& c : cases) {
    const std::string base = paths::join(dir, "RED" + c.key);
    // The second command is called in capitals to show that the command name is accepted in either
    // case.
    auto r = testutil::run_qxm({"qxm8" == c.key ? "QXM8" : "qxm", clip, "-o", base});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  (音声なし: 無音で作ります)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  audio: 0 samples (0.0s), video "), std::string::npos);
    const Bytes f = read_all(base + ".QXM");
    ASSERT_GE(f.size(), 2u * 15360);
    // The last block is the closing one without a picture, so it is not counted as a frame.
    const size_t nf = f.size() / 15360 - 1;
    for (size_t b = 0; b <= nf; ++b) {
      Bytes pic = block_picture(f, b, 13392);
      Bytes want(13392, 0);
      if (b < nf)
        for (size_t k = 0; k < want.size(); ++k) want[k] = c.group[k % 4];
      EXPECT_EQ(pic, want) << c.key << " block " << b;
      EXPECT_EQ(block_sound(f, b), Bytes(1310, 0x80));
      // The closing bytes start at 15349: the format byte is at +2 and +8, the low byte of the
      // width at +4, and that of the height at +6.
      EXPECT_EQ(f[b * 15360 + 15357], c.fmt);
      EXPECT_EQ(f[b * 15360 + 15351], c.fmt);
      EXPECT_EQ(f[b * 15360 + 15353], 124);
      EXPECT_EQ(f[b * 15360 + 15355], 108);
    }
  }
}

TEST(QxmEndToEnd, StartPastTheEndStopsBeforeStepOne) {
  const std::string dir = testutil::fresh_dir("qxm_e2e_empty");
  const std::string clip = paths::join(dir, "short.mkv");
  make_clip(clip, "testsrc2=size=320x240:rate=25", false, 1.0);
  for (const char* key : {"qxm", "qxm8"}) {
    const std::string base = paths::join(dir, std::string("NONE") + key);
    auto r = testutil::run_qxm({key, clip, "-o", base, "--ss", "30"});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string msg =
        clip + ": --ss 30.0 秒は映像の終わり (長さ 1.0 秒) を過ぎています。1.0 秒より前を指定してください\n";
    // Only the end of standard error is compared, so other text may come before it. The size is
    // tested first because the subtraction is unsigned.
    EXPECT_TRUE(r.err.size() >= msg.size() && r.err.compare(r.err.size() - msg.size(), msg.size(), msg) == 0)
        << r.err;
    // The start time must be refused before any work begins, so neither a step line nor a movie
    // nor a work folder may appear.
    EXPECT_EQ(r.out.find("[1/3]"), std::string::npos);
    EXPECT_FALSE(paths::exists(base + ".QXM"));
    EXPECT_FALSE(paths::exists(base + "_work"));
  }
}

TEST(WriterOutput, MovieFileThatCannotBeCreated) {
  const std::string dir = testutil::fresh_dir("qxm_writer_unwritable");
  const std::string out = paths::join(dir, "no such folder/MOVIE.QXM");
  // With no frames, no sound and a valid size of 8 x 2, creating the file in the absent folder is
  // all that can fail.
  EXPECT_EXIT(qxmconv::pack({}, std::nullopt, out, "A", 8, 2, red_only),
              ::testing::ExitedWithCode(1), "^" + out + ": 出力ファイルを作れません \\(");
}
