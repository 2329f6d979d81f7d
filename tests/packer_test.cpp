// The QX9 and QX6 packers, run through the built program on small frames folders written here;
// the movie files are decoded block by block through the layout's role letters.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <functional>
#include <random>

#include <unistd.h>

#include "common/layout_embed.h"
#include "common/numtext.h"
#include "common/packwav.h"
#include "common/paletted.h"
#include "common/paths.h"
#include "test_util.h"

using nlohmann::ordered_json;

namespace {

// Both picture shapes have this many one-byte pixels: 124 x 108 = 13392 and 144 x 93 = 13392.
// Frames of either shape can therefore be cut at PIX into picture and palette, with no need to
// know the shape.
constexpr size_t PIX = 13392;
// The size of one block of a movie file. It is 30 x 512 bytes, so the sector counts in the
// expected summaries come out whole: 101 blocks are 1551360 bytes or 3030 sectors.
constexpr size_t FB = 15360;

// Every successful run ends its output with this line, so the tests that compare the whole output
// append it, and the palette check test uses it to show that nothing stands between the count and
// the end.
const std::string SD_LINE =
    "  ※ SD カード上で連続したクラスタに置く必要があります (フォーマット直後にコピー等)\n";

// Replaces from left to right and goes on searching behind the inserted text, so a replacement
// that itself contains `from` is not replaced again. `from` must not be empty: an empty string is
// found at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Picture bytes below `colors` and palette bytes below 32, repeatable from `seed`.
std::string random_frame(uint32_t seed, unsigned colors, size_t palette_bytes) {
  // The C++ standard fixes the output of mt19937 for a given seed, and the plain remainder keeps
  // the bytes free of library-dependent distributions. The same seed therefore gives the same
  // frame on each platform.
  std::mt19937 rng(seed);
  std::string f(PIX + palette_bytes, '\0');
  // `colors` may be up to 256. Values above 127 become negative chars, but the byte written to the
  // file is the intended one.
  for (size_t i = 0; i < PIX; ++i) f[i] = static_cast<char>(rng() % colors);
  for (size_t i = PIX; i < f.size(); ++i) f[i] = static_cast<char>(rng() % 32);
  return f;
}

// Builds a QX6 frame: 13392 picture bytes that may use all 256 values, then the palette as given.
// With the usual 768 palette bytes the frame has 14160 bytes, the size that the QX6 refusal
// messages name.
std::string qx6_frame(uint32_t seed, const std::string& palette) {
  std::string f = random_frame(seed, 256, 0);
  return f + palette;
}

// Writes `raw` through libsndfile without converting it, so the bytes must already have the sample
// size and byte order of `format`, and should make up whole sample frames. The format code also
// picks the container, which is how the refusal cases get an AIFF file under the name s.wav.
void write_wav(const std::string& path, int rate, int channels, int format, const std::string& raw) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion leaves this helper and not the test that called it, so after a failed open
  // the caller still goes on to run the packer.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!raw.empty()) {
    EXPECT_EQ(sf_write_raw(f, raw.data(), static_cast<sf_count_t>(raw.size())),
              static_cast<sf_count_t>(raw.size()));
  }
  sf_close(f);
}

// A WAV file made by hand: 15700 Hz PCM, `chunks_before` and `chunks_after` (whole chunks)
// around the data chunk, which declares `declared` bytes and holds `data`.
std::string hand_wav(int channels, int bits, const std::string& data, uint32_t declared,
                     const std::string& chunks_before = "", const std::string& chunks_after = "") {
  // The brace list builds the string from single chars, so zero bytes are kept; a C string would
  // end at the first of them. 15700, for example, gives 54 3d 00 00.
  const auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 255), static_cast<char>((v >> 8) & 255),
                       static_cast<char>((v >> 16) & 255), static_cast<char>(v >> 24)};
  };
  const auto u16 = [](unsigned v) {
    return std::string{static_cast<char>(v & 255), static_cast<char>(v >> 8)};
  };
  // Bytes per sample frame: 2 channels of 16 bits give 4, and from that a byte rate of 15700 x 4 =
  // 62800.
  const unsigned align = static_cast<unsigned>(channels * bits / 8);
  const std::string fmt = "fmt " + u32(16) + u16(1) + u16(static_cast<unsigned>(channels)) +
                          u32(15700) + u32(15700 * align) + u16(align) + u16(static_cast<unsigned>(bits));
  // `declared` goes into the data header unchecked, which lets a case promise more bytes than the
  // file holds. No padding byte is added after odd data, and an odd chunk passed in by the caller
  // has to bring its own.
  const std::string body = "WAVE" + fmt + chunks_before + "data" + u32(declared) + data + chunks_after;
  // The RIFF size counts the bytes really present, not the declared ones. A test that later
  // lengthens the file must rewrite bytes 4 to 7 itself, as the long sound test does.
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

// Low byte first, as WAV stores 16-bit samples. Each value is widened to int before the mask and
// the shift, so negative ones keep their two's complement bytes: -257 gives ff fe.
std::string le16(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) {
    s += static_cast<char>(x & 255);
    s += static_cast<char>((x >> 8) & 255);
  }
  return s;
}

// A frames folder, size.txt, a layout file and an output name in a folder of their own.
struct Pack {
  // The constructor derives the other three paths from `dir`. Members are initialised in the order
  // of declaration, so `dir` has to stay first. A test may point `frames`, `layout` or `out`
  // elsewhere before it calls run().
  std::string dir, frames, layout, out;
  // This test's own layout, taken from the embedded one for its kind. Edits stay in memory until
  // run() writes the file, so they have to be made before that call.
  ordered_json lay;
  // Set to false by cases that write the layout file themselves or want it missing; otherwise
  // run() would overwrite their file.
  bool write_layout = true;
  std::vector<std::string> wrap;  // a command that runs the packer (prlimit ...), if any

  // `kind` selects the embedded layout and the extension of the output, while the tool is named
  // separately in run(). The two must agree, because each packer insists on its own extension.
  Pack(const std::string& name, const std::string& kind)
      : dir(testutil::fresh_dir("pack_" + name)),
        frames(dir + "/q/frames"),
        layout(dir + "/layout.json"),
        out(dir + "/movie." + (kind == "qx9" ? "QX9" : "QX6")),
        lay(layout_embed::LAYOUTS()[kind]) {
    paths::make_dirs(frames);
  }
  void size_txt(const std::string& text) const { paths::write_file(dir + "/q/size.txt", text); }
  // Six digits with leading zeros make the alphabetical order of the names equal to the frame
  // order. Writing the same index again replaces the file, which the refusal cases use to swap a
  // good frame for a bad one.
  void frame(size_t i, const std::string& data) const {
    char name[32];
    std::snprintf(name, sizeof name, "/%06zu.bin", i);
    paths::write_file(frames + name, data);
  }
  // Changes the first `from` found at or after offset `start`. The letter must occur there,
  // because the result of the search is used as an index without a check.
  void set_first(char from, size_t start, char to) {
    set_roles(std::string(lay["roles"]).find(from, start), to);
  }
  // Exchanges one letter and keeps the length, so a changed layout still passes the comparison of
  // the length of roles with frame_bytes and gets as far as the letter counts.
  void set_roles(size_t ofs, char letter) {
    std::string r = lay["roles"];
    r[ofs] = letter;
    lay["roles"] = r;
  }
  // Runs one packer through the main program's --run option. With `wrap` set, the wrapping command
  // comes first and the program with its arguments follows, so a limit set by prlimit applies to
  // the packer's process.
  testutil::Result run(const std::string& tool, const std::vector<std::string>& extra) const {
    if (write_layout) paths::write_file(layout, layout_embed::layout_text(lay));
    std::vector<std::string> args = {"--run", tool, "--layout", layout, "--frames", frames,
                                     "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    if (wrap.empty()) return testutil::run_qxm(args);
    std::vector<std::string> cmd = wrap;
    cmd.push_back(testutil::exe());
    cmd.insert(cmd.end(), args.begin(), args.end());
    return testutil::run_prog(cmd);
  }
};

// The bytes of one block gathered by role letter, in offset order.
struct Decoded {
  // `pcm` joins the bytes of two letters, W and T, in the order of their offsets. `other` collects
  // the bytes under letters that decode() has no case for, so comparing it with an empty string
  // shows that the layout has no further letters.
  std::string pcm, l, p, img, x, n, other;
  // A single byte and not a string: if a layout had several F letters, the last one would be kept.
  char f = 0;
};

// Splits block `b` by the letters in `roles`. The file must reach to the end of that block,
// because the bytes are read through a plain pointer. `roles` has to be the layout the file was
// packed with, or the bytes land in the wrong strings.
Decoded decode(const std::string& roles, const std::string& file, size_t b) {
  Decoded d;
  const char* blk = file.data() + b * FB;
  for (size_t o = 0; o < roles.size(); ++o) {
    const char v = blk[o];
    switch (roles[o]) {
      case 'W': case 'T': d.pcm += v; break;
      case 'L': d.l += v; break;
      case 'P': d.p += v; break;
      case 'I': d.img += v; break;
      case 'X': d.x += v; break;
      case 'N': d.n += v; break;
      case 'F': d.f = v; break;
      default: d.other += v;
    }
  }
  return d;
}

// What the sound slots of a block must hold: n samples from `apos`, a short slice completed
// with its last sample (128 when empty), then the last sample again up to the slot count.
std::string expect_slots(const std::string& stream, size_t apos, size_t n, size_t slots) {
  // A block that is due no samples holds zero bytes and not the silence value 128. The early
  // return also keeps the lines below from taking the last character of an empty string.
  if (n == 0) return std::string(slots, '\0');
  // substr throws when the start lies beyond the end, hence the comparison. Past the end of the
  // sound nothing is taken, and the next line fills the block with 128.
  std::string s = apos < stream.size() ? stream.substr(apos, n) : "";
  if (s.size() < n) s.append(n - s.size(), s.empty() ? '\x80' : s.back());
  // With 1310 samples and 1311 slots the last sample is stored twice. Repeating it, and not adding
  // 128, keeps the spare slot at the level the sound has reached.
  if (s.size() < slots) s.append(slots - s.size(), s.back());
  s.resize(slots);
  return s;
}

// The eight signature bytes: two letters, format, version, then width and height with the low byte
// first. For a 144 x 93 QX9 movie they are Q, 9, 33, 4, 144, 0, 93, 0.
std::string sig(const char* magic, int fmt, int version, int W, int H) {
  return std::string(magic) + static_cast<char>(fmt) + static_cast<char>(version) +
         static_cast<char>(W & 255) + static_cast<char>(W >> 8) + static_cast<char>(H & 255) +
         static_cast<char>(H >> 8);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sound reader

TEST(PackWav, SixteenBitConversionAndMixdown) {
  // The high byte is taken with a shift that rounds down, then 128 is added. -257 gives -2 + 128 =
  // 126, where a division towards zero would give 127. The pairs stand on both sides of such
  // steps.
  const std::vector<std::pair<int16_t, int>> samples = {
      {-32768, 0}, {-257, 126}, {-256, 127}, {-1, 127}, {0, 128}, {255, 128}, {256, 129}, {32767, 255}};
  for (auto [v, want] : samples) {
    auto got = packwav::pcm_to_u8(le16({v}), 1, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(static_cast<uint8_t>((*got)[0]), want) << v;
  }
  // Each channel is converted before the mix: -1 becomes 127 and 1 becomes 128, and 255 / 2 rounds
  // down to 127. Averaging the 16-bit values first would give 0 and so 128.
  EXPECT_EQ(*packwav::pcm_to_u8(le16({-1, 1}), 2, 2), std::string(1, '\x7f'));
  // Eight-bit samples are averaged as unsigned values: (200 + 101) / 2 = 150, which is 0x96. Read
  // as signed chars they would give another result.
  EXPECT_EQ(*packwav::pcm_to_u8(std::string("\xc8\x65"), 2, 1), std::string(1, '\x96'));
  // A short last group (cut inside a frame) is still divided by the channel count.
  EXPECT_EQ(*packwav::pcm_to_u8(std::string("\x10\x20\x30\x90", 4), 3, 1),
            std::string("\x20\x30", 2));
  // Three bytes are one and a half 16-bit values, and the conversion returns no value at all. That
  // differs from the empty input below, which is valid and gives an empty string.
  EXPECT_FALSE(packwav::pcm_to_u8(std::string("\x01\x02\x03", 3), 1, 2));
  EXPECT_EQ(*packwav::pcm_to_u8("", 2, 2), "");
}

TEST(PackWav, ReadsFilesWrittenByLibsndfile) {
  const std::string dir = testutil::fresh_dir("packwav");
  std::string u8;
  for (int i = 0; i < 3000; ++i) u8 += static_cast<char>((i * 37) & 255);
  struct Case {
    const char* name;
    int channels, format;
    std::string raw, want;
  };
  // The expected bytes follow from the conversion rule: the pair -1 and 1 gives 127, two samples
  // of 32767 give 255, and 0 and -32768 give 128 and 0. The extensible header has to be accepted
  // like the plain one, and a file without samples reads as an empty sound.
  const Case cases[] = {
      {"u8_mono.wav", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, u8, u8},
      {"s16_stereo.wav", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, le16({-1, 1, 32767, 32767}),
       "\x7f\xff"},
      {"u8_stereo.wav", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "\xc8\x65", "\x96"},
      {"extensible.wav", 1, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, le16({0, -32768}),
       std::string("\x80\x00", 2)},
      {"empty.wav", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "", ""},
  };
  for (const auto& c : cases) {
    const std::string p = dir + "/" + c.name;
    write_wav(p, 15700, c.channels, c.format, c.raw);
    EXPECT_EQ(packwav::read_wav_u8(p), std::string(c.want.data(), c.want.size())) << c.name;
  }
  // A file cut short inside its data: what is there is read.
  const std::string cut = dir + "/cut.wav";
  write_wav(cut, 15700, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, u8);
  std::string bytes = testutil::read_text(cut);
  // The header still declares 3000 bytes while 2000 remain, so the reader has to go by the end of
  // the file and not by the declared length.
  paths::write_file(cut, bytes.substr(0, bytes.size() - 1000));
  EXPECT_EQ(packwav::read_wav_u8(cut), u8.substr(0, 2000));
}

TEST(PackWav, DataBytesAsTheyStand) {
  // The data of all whole frames the data chunk declares, fewer bytes where the file ends: a
  // file cut inside a frame keeps its last, partial frame, divided by the channel count.
  const std::string dir = testutil::fresh_dir("packwav_hand");
  std::vector<int16_t> stereo;
  for (int i = 0; i < 2000; ++i) stereo.push_back(static_cast<int16_t>(i * 29 - 20000));
  const std::string s16 = le16(stereo);  // 4000 bytes, 1000 stereo frames
  std::string mixed;                     // what the 1000 frames give
  for (size_t i = 0; i < stereo.size(); i += 2)
    mixed += static_cast<char>((((stereo[i] >> 8) + 128) + ((stereo[i + 1] >> 8) + 128)) / 2);
  const std::string tail = le16({12800});  // one more value: half a frame, (50 + 128) / 2 = 89
  struct Case {
    const char* name;
    std::string file, want;
  };
  // The first two files hold the same 4002 bytes of sound. Declared as 8000, the data ends with
  // the file and the half frame is kept; declared as 4002, the header covers 1000 whole frames of
  // 4 bytes and the two extra bytes are dropped. The chunk of 3 bytes before the data has a
  // padding byte that must be skipped, or the reader would look for the next chunk one byte too
  // early.
  const Case cases[] = {
      {"cut_inside_a_frame", hand_wav(2, 16, s16 + tail, 8000), mixed + "\x59"},
      {"declared_half_frame_more", hand_wav(2, 16, s16 + tail, 4002), mixed},
      {"cut_8bit_three_channels", hand_wav(3, 8, "\x10\x20\x30\x40\x50\x60\x90", 30),
       std::string("\x20\x50\x30")},
      {"odd_chunk_before_data", hand_wav(1, 8, "abc", 3, std::string("LIST\x03\0\0\0xyz\0", 12)), "abc"},
      {"chunk_after_data", hand_wav(1, 8, "abcd", 4, "", std::string("LIST\x04\0\0\0wxyz", 12)), "abcd"},
  };
  for (const auto& c : cases) {
    const std::string p = dir + "/" + c.name + ".wav";
    paths::write_file(p, c.file);
    EXPECT_EQ(packwav::read_wav_u8(p), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers that the readers meet

TEST(PackerNumbers, DecimalWordsOfAnySizeWithoutThrowing) {
  struct Case {
    const char* text;
    bool integer, fits;
    int64_t value;
    const char* plain;
  };
  // Three outcomes are told apart: no integer at all, an integer that fits into 64 bits, and one
  // that does not. In the last case `value` is 0 and `text` still holds the number, without plus
  // sign or leading zeros, so that a message can show it. Minus zero becomes plain 0.
  const Case cases[] = {
      {"124", true, true, 124, "124"},
      {"+0108", true, true, 108, "108"},
      {"-0", true, true, 0, "0"},
      {"-000", true, true, 0, "0"},
      {"9223372036854775807", true, true, INT64_MAX, "9223372036854775807"},
      {"-9223372036854775808", true, true, INT64_MIN, "-9223372036854775808"},
      {"9999999999999999999", true, false, 0, "9999999999999999999"},
      {"-00009223372036854775809", true, false, 0, "-9223372036854775809"},
      {"", false, false, 0, ""},
      {"+", false, false, 0, ""},
      {"12x", false, false, 0, ""},
      {"1.0", false, false, 0, ""},
      {"--1", false, false, 0, ""},
      {" 1", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    const auto d = parse_decimal(c.text);
    ASSERT_EQ(d.has_value(), c.integer) << c.text;
    // For words that are no integers there is nothing more to compare, and reading the empty
    // optional would be undefined.
    if (!d) continue;
    EXPECT_EQ(d->fits, c.fits) << c.text;
    EXPECT_EQ(d->value, c.value) << c.text;
    EXPECT_EQ(d->text, c.plain) << c.text;
  }
}

TEST(PackerNumbers, SoundStreamLengthSaturates) {
  paletted::Sound snd;
  // The length is the lead-in plus the WAV: 5 + 3 = 8. With a lead of INT64_MAX - 3 the sum just
  // reaches the maximum, and with INT64_MAX it would overflow and stays at the maximum instead.
  // The sample asked for at the end still lies in the lead-in, so it is 128.
  snd.wav = "abc";
  snd.lead = 5;
  EXPECT_EQ(snd.size(), 8);
  snd.lead = INT64_MAX - 3;
  EXPECT_EQ(snd.size(), INT64_MAX);
  snd.lead = INT64_MAX;
  EXPECT_EQ(snd.size(), INT64_MAX);
  EXPECT_EQ(snd.at(INT64_MAX - 1), 128);
}

// ---------------------------------------------------------------------------------------------
// QX9 packer

TEST(Qx9Pack, BlocksCarryPictureEarlierPaletteAndLateSound) {
  const std::string roles = layout_embed::LAYOUTS()["qx9"]["roles"];
  // One packer run and what its output must show. `lead` is the number of silent samples expected
  // in front of the sound; without --audio-delay it is one block, 1310 also for 1310.5 samples per
  // block. `fmt`, `W`, `H` and `shape` are expectations too and are not passed to the packer.
  struct Case {
    const char* name;
    size_t nf;
    size_t wav_len;             // 0: no --wav
    std::string size_txt;       // "" : none
    std::vector<std::string> extra;
    double S;                   // block_samples written into the layout
    size_t lead;
    int fmt, W, H;
    std::string shape;
  };
  // The lengths cover each way the sound can end. In "hundred", 1310 + 131000 samples fill the 101
  // blocks exactly. In "delay0_long_wav" four blocks take 5240 of 10000 samples. In
  // "short_wav_delay" 2700 samples fill two blocks, leave 80 for the third, and the last two
  // blocks are silent.
  const Case cases[] = {
      {"hundred", 100, 131000, "124 108 64\r\n", {}, 1310, 1310, 32, 124, 108, "4:3"},
      {"delay0_long_wav", 3, 10000, "", {"--aspect", "B", "--audio-delay", "0"}, 1310, 0, 33, 144,
       93, "16:9"},
      {"no_wav_shape_b", 2, 0, "144 93 64\r\n", {}, 1310, 1310, 33, 144, 93, "16:9"},
      {"short_wav_delay", 4, 2000, "124 108\n", {"--audio-delay", "700"}, 1310, 700, 32, 124, 108,
       "4:3"},
      {"fractional", 5, 5000, "124 108 64\r\n", {}, 1310.5, 1310, 32, 124, 108, "4:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pack pk(std::string("qx9_") + c.name, "qx9");
    pk.lay["block_samples"] = c.S;
    if (!c.size_txt.empty()) pk.size_txt(c.size_txt);
    std::vector<std::string> frames;
    for (size_t i = 0; i < c.nf; ++i) {
      frames.push_back(random_frame(static_cast<uint32_t>(i + 1), 64, 192));
      pk.frame(i, frames.back());
    }
    std::string wav;
    // i * 7 alone would repeat every 256 samples. The slowly growing i / 300 shifts the pattern,
    // so that sound read from a wrong place does not match by chance so easily.
    for (size_t i = 0; i < c.wav_len; ++i) wav += static_cast<char>((i * 7 + i / 300) & 255);
    std::vector<std::string> extra = c.extra;
    if (c.wav_len) {
      write_wav(pk.dir + "/s.wav", 15700, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, wav);
      extra.insert(extra.end(), {"--wav", pk.dir + "/s.wav"});
    }
    auto r = pk.run("qx9pack", extra);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string file = testutil::read_text(pk.out);
    // There is one block more than there are frames, because the palette of a frame travels in the
    // block after its picture. The last block has a black picture and the last palette.
    ASSERT_EQ(file.size(), (c.nf + 1) * FB);

    const std::string stream = std::string(c.lead, '\x80') + wav;
    const std::string want_sig = sig("Q9", c.fmt, 4, c.W, c.H);
    size_t apos = 0;
    for (size_t b = 0; b <= c.nf; ++b) {
      SCOPED_TRACE(b);
      const Decoded d = decode(roles, file, b);
      // The count is the difference of two rounded-down positions, so fractions do not add up to a
      // drift. With 1310.5 samples per block the first blocks get 1310, 1311, 1310 and so on, 2621
      // for each pair.
      const size_t n = static_cast<size_t>(static_cast<long>((b + 1) * c.S) - static_cast<long>(b * c.S));
      // Picture `b` comes with the palette of frame b - 1. Block 0 therefore has a palette of
      // zeros, and the block after the last frame has a picture of zeros.
      EXPECT_EQ(d.img, b < c.nf ? frames[b].substr(0, PIX) : std::string(PIX, '\0'));
      EXPECT_EQ(d.l, b > 0 ? frames[b - 1].substr(PIX) : std::string(192, '\0'));
      ASSERT_EQ(d.pcm, expect_slots(stream, apos, n, 1311));
      // The X letters start with the signature, and the other 454 must be zero, so unused bytes of
      // the block do not carry leftovers.
      EXPECT_EQ(d.x, want_sig + std::string(454, '\0'));
      EXPECT_EQ(d.f, static_cast<char>(c.fmt));
      // The number of real samples, low byte first: 1310 is 1e 05. It does not count the repeated
      // sample that fills the spare slot.
      const std::string want_n = {static_cast<char>(n & 255), static_cast<char>(n >> 8)};
      EXPECT_EQ(d.n, want_n);
      // The embedded QX9 layout has no P letters, since its blocks carry a whole palette and not
      // single changes.
      EXPECT_EQ(d.p + d.other, "");
      apos += n;
    }
    const size_t size = file.size();
    // The two lengths use different rates: the WAV is divided by its nominal 15700, the video by
    // 3579545 / 228, about 15699.76. The same value divided by 1310 gives the 11.9845 frames per
    // second of the summary.
    char fps[64], secs[64];
    std::snprintf(secs, sizeof secs, "%.1fs), video %.1fs", c.wav_len / 15700.0,
                  c.nf * c.S / (3579545.0 / 228));
    std::snprintf(fps, sizeof fps, "%.4f fps)", (3579545.0 / 228) / c.S);
    EXPECT_EQ(r.out, pk.out + ": " + c.shape + " " + std::to_string(c.W) + "x" +
                         std::to_string(c.H) + ", " + std::to_string(c.nf) + " frames + 1, " +
                         std::to_string(c.nf + 1) + " blocks x 15360 bytes = " +
                         std::to_string(size) + " bytes (" + std::to_string(size / 512) +
                         " sectors)\n  audio: " + std::to_string(c.wav_len) + " samples (" +
                         secs + " (" + fps + "\n" + SD_LINE);
  }
}

TEST(Qx9Pack, SummaryOfAHundredFrames) {
  // The text the documented example gives, spelled out.
  Pack pk("qx9_summary", "qx9");
  pk.size_txt("124 108 64\r\n");
  for (size_t i = 0; i < 100; ++i) pk.frame(i, std::string(PIX + 192, '\0'));
  write_wav(pk.dir + "/s.wav", 15700, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, std::string(131000, 'a'));
  pk.out = pk.dir + "/MOVIE.QX9";
  auto r = pk.run("qx9pack", {"--wav", pk.dir + "/s.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, pk.out + ": 4:3 124x108, 100 frames + 1, 101 blocks x 15360 bytes = 1551360 "
                            "bytes (3030 sectors)\n"
                            "  audio: 131000 samples (8.3s), video 8.3s (11.9845 fps)\n" + SD_LINE);
}

TEST(Qx9Pack, CheckPaletteCountsOverwrittenColoursOnScreen) {
  struct Case {
    size_t changed_entry;
    int count;
  };
  // Two frames give blocks 0 to 2, and block 2 brings the palette of the second frame. Entry 5 is
  // used by no pixel of the first frame, so changing it counts nothing, while a change to entry 1
  // counts one frame.
  for (const Case& c : {Case{5, 0}, Case{1, 1}}) {
    Pack pk("qx9_check_" + std::to_string(c.changed_entry), "qx9");
    std::string f0(PIX + 192, '\0');
    for (size_t i = 0; i < PIX; ++i) f0[i] = static_cast<char>(i % 2);  // uses entries 0 and 1
    std::string f1 = f0;
    // The third byte of the entry alone is changed, to a value within the palette range of 0 to
    // 31. A single differing component must be enough for an entry to count as overwritten.
    f1[PIX + 3 * c.changed_entry + 2] = 9;
    pk.frame(0, f0);
    pk.frame(1, f1);
    auto r = pk.run("qx9pack", {"--aspect", "A", "--check-palette"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  palette check: " + std::to_string(c.count) +
                         " frames overwrite colors still on screen\n" + SD_LINE),
              std::string::npos)
        << r.out;
  }
  // One frame: no block b >= 2, so nothing to count.
  Pack one("qx9_check_one", "qx9");
  one.frame(0, std::string(PIX + 192, '\0'));
  auto r = one.run("qx9pack", {"--aspect", "A", "--check-palette"});
  EXPECT_NE(r.out.find("  palette check: 0 frames"), std::string::npos) << r.out;
}

TEST(Qx9Pack, LayoutVariantsThatPass) {
  // P letters in a QX9 layout stay zero; unknown keys and a missing io_extra change nothing;
  // geom entries with the same size: the first stored wins.
  Pack pk("qx9_variants", "qx9");
  // Offset 15000 lies outside the signature and the counted letters, so the layout is still
  // accepted. The byte is read back below to show that it was written as zero.
  pk.set_roles(15000, 'P');
  pk.lay.erase("io_extra");
  pk.lay.erase("frame_sectors");
  pk.lay["extra_key"] = {1, 2};
  ordered_json geom = ordered_json::object();
  // ordered_json keeps the order of insertion, so B really comes first; the plain json type would
  // sort A before it. Both entries match 124 x 108, and the output then has to show 16:9 and
  // format 33.
  geom["B"] = {124, 108};
  geom["A"] = {124, 108};
  pk.lay["geom"] = geom;
  pk.size_txt("124 108");
  pk.frame(0, random_frame(3, 64, 192));
  // The extension is accepted in lower case as well.
  pk.out = pk.dir + "/x.qx9";
  auto r = pk.run("qx9pack", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(pk.out + ": 16:9 124x108, 1 frames + 1,", 0), 0u) << r.out;
  const std::string file = testutil::read_text(pk.out);
  EXPECT_EQ(file[15000], '\0');
  EXPECT_EQ(file[15357], 33);  // fmt of B
}

// ---------------------------------------------------------------------------------------------
// QX6 packer

namespace {

// Replays the change slots of every block into a palette that starts black.
std::vector<std::string> replay(const std::string& file, size_t blocks) {
  // Uses the embedded roles, so it is valid for files packed with the unchanged QX6 layout.
  // Element `b` of the result is the palette after the changes of block `b` have been applied,
  // with the palette carried on from block to block.
  const std::string roles = layout_embed::LAYOUTS()["qx6"]["roles"];
  std::vector<std::string> after;
  std::string pal(768, '\0');
  for (size_t b = 0; b < blocks; ++b) {
    const Decoded d = decode(roles, file, b);
    // The slots are applied in order, so a later slot for the same entry wins. The entry number
    // must be read as unsigned: entries from 128 up would otherwise turn into huge offsets.
    for (size_t k = 0; k < d.p.size(); ++k)
      pal.replace(3 * static_cast<uint8_t>(d.p[k]), 3, d.l, 3 * k, 3);
    after.push_back(pal);
  }
  return after;
}

std::string palette_with(const std::string& base, size_t first, size_t last, uint32_t seed) {
  // Both ends of the range are included. The components are 1 to 31 and never 0, so on a black
  // base each entry of the range is certain to be a change. This is what makes the counts in the
  // tests below exact.
  std::mt19937 rng(seed);
  std::string p = base;
  for (size_t e = first; e <= last; ++e)
    for (int c = 0; c < 3; ++c) p[3 * e + c] = static_cast<char>(1 + rng() % 31);
  return p;
}

}  // namespace

TEST(Qx6Pack, ChangesReplayToThePreviousFramesPalette) {
  const std::string black(768, '\0');
  // Eighty changes fill the slots of a block exactly, the largest number that can be sent without
  // anything waiting.
  const std::string p0 = palette_with(black, 0, 79, 1);  // 80 changes from black
  const std::string p1 = palette_with(p0, 100, 149, 2);  // 50 more
  const std::string p2 = p1;                             // none
  const std::string p3 = palette_with(p2, 200, 255, 3);  // 56 ...
  std::string p3b = p3;
  // Flipping the lowest bit always changes the value and keeps it within 0 to 31. Entry 0 matters
  // because spare slots name the same entry, so its real change must not be confused with the
  // filling.
  p3b[0] = static_cast<char>(p3[0] ^ 1);  // ... and entry 0 itself
  const std::vector<std::string> pals = {p0, p1, p2, p3b};

  Pack pk("qx6_replay", "qx6");
  pk.size_txt("144 93 256\r\n");
  std::vector<std::string> frames;
  for (size_t i = 0; i < pals.size(); ++i) {
    frames.push_back(qx6_frame(static_cast<uint32_t>(10 + i), pals[i]));
    pk.frame(i, frames.back());
  }
  // 16-bit stereo sound, mixed down by the reader.
  std::vector<int16_t> st;
  std::string mono;
  for (int i = 0; i < 2500; ++i) {
    // From i = 648 on the first channel passes 32767 and wraps round. The expected mono sound is
    // built from the narrowed values, the ones that are written to the file, so it follows the
    // wrap.
    int16_t a = static_cast<int16_t>(i * 97 - 30000), b2 = static_cast<int16_t>(20000 - i * 13);
    st.push_back(a);
    st.push_back(b2);
    mono += static_cast<char>((((a >> 8) + 128) + ((b2 >> 8) + 128)) / 2);
  }
  write_wav(pk.dir + "/s.wav", 15700, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, le16(st));
  auto r = pk.run("qx6pack", {"--wav", pk.dir + "/s.wav"});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string file = testutil::read_text(pk.out);
  ASSERT_EQ(file.size(), 5 * FB);
  const auto after = replay(file, 5);
  const std::string roles = layout_embed::LAYOUTS()["qx6"]["roles"];
  const std::string stream = std::string(1310, '\x80') + mono;
  // Block `b` brings the changes that lead to the palette of frame b - 1: none for block 0, then
  // 80, 50, none, and 56 + 1 = 57 for the last block.
  const size_t changes[] = {0, 80, 50, 0, 57};
  for (size_t b = 0; b < 5; ++b) {
    SCOPED_TRACE(b);
    const Decoded d = decode(roles, file, b);
    EXPECT_EQ(after[b], b == 0 ? black : pals[b - 1]);
    // The spare slots re-send entry 0 with its colour after this block.
    for (size_t k = changes[b]; k < 80; ++k) {
      // The filling names entry 0 with its colour after the block's own changes. In block 4, where
      // entry 0 changes as well, the old colour here would undo that change, because the slots are
      // applied in order.
      EXPECT_EQ(d.p[k], 0) << k;
      EXPECT_EQ(d.l.substr(3 * k, 3), after[b].substr(0, 3)) << k;
    }
    // Changes go lowest entry first.
    for (size_t k = 1; k < changes[b]; ++k)
      EXPECT_LT(static_cast<uint8_t>(d.p[k - 1]), static_cast<uint8_t>(d.p[k]));
    EXPECT_EQ(d.img, b < 4 ? frames[b].substr(0, PIX) : std::string(PIX, '\0'));
    EXPECT_EQ(d.pcm, expect_slots(stream, b * 1310, 1310, 1311));
    // The QX6 layout has 334 X letters, 128 fewer than the QX9 one, because 80 entry numbers and
    // 240 colour bytes take the place of the 192 palette bytes.
    EXPECT_EQ(d.x, sig("Q6", 17, 1, 144, 93) + std::string(326, '\0'));
    EXPECT_EQ(d.f, 17);
    EXPECT_EQ(d.n, "\x1e\x05");
    EXPECT_EQ(d.other, "");
  }
  EXPECT_EQ(decode(roles, file, 4).p[0], 0);  // entry 0 changed: it is change 0
  // 2500 samples last 0.16 s and four frames of 1310 samples 0.33 s, printed as 0.2 and 0.3. The
  // blocks are 5 x 15360 = 76800 bytes, or 150 sectors.
  EXPECT_EQ(r.out, pk.out + ": 16:9 144x93, 4 frames + 1, 5 blocks x 15360 bytes = 76800 bytes "
                            "(150 sectors)\n"
                            "  audio: 2500 samples (0.2s), video 0.3s (11.9845 fps)\n"
                            "  palette changes per block: max 80 (slots 80)\n" + SD_LINE);
}

TEST(Qx6Pack, ChangesBeyondTheSlotsWaitAndAreCounted) {
  const std::string p0 = palette_with(std::string(768, '\0'), 0, 99, 4);  // 100 changes
  const std::string p1 = p0;
  const std::string p2 = palette_with(p0, 0, 89, 5);                      // 90 changes
  Pack pk("qx6_over", "qx6");
  // The same seed gives all three frames the same picture, so the palettes are what differs
  // between them.
  for (size_t i = 0; i < 3; ++i) pk.frame(i, qx6_frame(1, i == 0 ? p0 : i == 1 ? p1 : p2));
  auto r = pk.run("qx6pack", {"--aspect", "A"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto after = replay(testutil::read_text(pk.out), 4);
  // Block 1 sends entries 0 to 79, and the rest is still black; 240 is 80 entries of 3 bytes.
  // Frame 1 needs nothing new, so block 2 has room for the 20 entries that waited and the palette
  // catches up with the frame.
  std::string want1 = p0;
  want1.replace(240, 768 - 240, std::string(768 - 240, '\0'));  // entries 80..99 wait
  EXPECT_EQ(after[1], want1);
  EXPECT_EQ(after[2], p1);
  std::string want3 = p2;
  // Of the 90 changes to frame 2 the first 80 are sent. Entries 80 to 89, the 30 bytes from offset
  // 240, keep their colours from `p0`, and no further block follows to deliver them.
  want3.replace(240, 30, p0, 240, 30);  // entries 80..89 of frame 2 still wait
  EXPECT_EQ(after[3], want3);
  // Blocks 1 and 3 need 100 and 90 changes and are counted as over the limit; block 2 with its 20
  // waiting entries is not. The run still succeeds, and the warning comes before the final line.
  EXPECT_EQ(r.out, pk.out + ": 4:3 124x108, 3 frames + 1, 4 blocks x 15360 bytes = 61440 bytes "
                            "(120 sectors)\n"
                            "  audio: 0 samples (0.0s), video 0.3s (11.9845 fps)\n"
                            "  palette changes per block: max 100 (slots 80)\n"
                            "  ※ 2 ブロックでパレットの変化が 80 色を超えました (quant64 "
                            "--max-change 80 で変換してください)\n" + SD_LINE);
}

TEST(Qx6Pack, OneFrameAndLayoutVariants) {
  // A layout without len_min and with len_max off the slot count still packs; it pads to the
  // slots it has. One frame gives two blocks; without sound every slot is 128.
  Pack pk("qx6_one", "qx6");
  pk.lay.erase("len_min");
  pk.lay["len_max"] = 5;
  // Offset 15100 comes before the usual pair at 15358 and 15359, so the two count bytes go to
  // 15100 and 15358. The QX9 packer refuses a third N.
  pk.set_roles(15100, 'N');  // the count goes to the first two N; the third stays zero
  const std::string p0 = palette_with(std::string(768, '\0'), 3, 4, 6);
  pk.frame(0, qx6_frame(2, p0));
  pk.out = pk.dir + "/one.qX6";
  // An empty --wav means the same as leaving the option out: no sound.
  auto r = pk.run("qx6pack", {"--aspect", "A", "--wav", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = testutil::read_text(pk.out);
  ASSERT_EQ(file.size(), 2 * FB);
  const std::string roles = layout_embed::LAYOUTS()["qx6"]["roles"];
  const Decoded b0 = decode(roles, file, 0), b1 = decode(roles, file, 1);
  // The 80 entry numbers and 240 colour bytes of block 0 are all zero: nothing has changed yet, so
  // each slot re-sends entry 0, which is still black.
  EXPECT_EQ(b0.p + b0.l, std::string(320, '\0'));
  EXPECT_EQ(b0.pcm, std::string(1311, '\x80'));
  EXPECT_EQ(b1.pcm, std::string(1311, '\x80'));
  EXPECT_EQ(b1.img, std::string(PIX, '\0'));
  EXPECT_EQ(b1.p.substr(0, 3), std::string("\x03\x04\x00", 3));
  // The first part is offset 15100 of the last block, the second its last two bytes. Together they
  // are the low count byte, the high one, and the N letter that stays unused.
  EXPECT_EQ(file.substr(FB + 15100, 1) + file.substr(FB + 15358), std::string("\x1e\x05\x00", 3));
  EXPECT_NE(r.out.find("  palette changes per block: max 2 (slots 80)\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Refusals: each stops with its message and status 1, and no output file appears.

namespace {

// One input that a packer must turn down. `setup` runs after two good frames have been written and
// spoils one thing; it may also change the paths. In `extra` and `message`, "{dir}" stands for the
// case's folder, which does not exist yet when the table is built.
struct Refusal {
  const char* name;
  const char* tool;
  std::function<void(Pack&)> setup;
  std::vector<std::string> extra;
  std::string message;  // "{frames}" and "{layout}" stand for those paths
  bool exact;           // the whole error stream, else a part of it
};

// Writes a mono file under the name that the shared option list `wav` points to.
void wav_file(Pack& p, int rate, int format, const std::string& raw) {
  write_wav(p.dir + "/s.wav", rate, 1, format, raw);
}

// The common start of the messages about unusable layouts. No line break is added, so cases that
// compare the whole error stream end their text with one, and those that look for a part leave it
// out.
std::string layout_msg(const std::string& what) { return "{layout}: このレイアウトでは作れません: " + what; }

// The layout file with the value of `key` nested `depth` lists deep (deeper than any stack
// would take one call per level); the whole file is such a list when `key` is empty.
void deep_value(Pack& p, const std::string& key, size_t depth = 100000) {
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // run() must not write the layout over the file made here. The nesting is put in as text, so the
  // test itself has no need to build or print a json value that deep.
  p.write_layout = false;
  if (key.empty()) {
    paths::write_file(p.layout, deep);
    return;
  }
  // The placeholder is printed as a quoted string, and the quotes are replaced along with it,
  // which leaves a bare list. The object around it counts as a level: a depth of 999 makes 1000 in
  // all, the deepest file that is still parsed.
  p.lay[key] = "@deep@";
  paths::write_file(p.layout, replace_all(layout_embed::layout_text(p.lay), "\"@deep@\"", deep));
}

}  // namespace

TEST(Packers, RefuseBrokenInputs) {
  using P = Pack&;
  // The smallest correct QX9 frame: 13392 + 192 = 13584 zero bytes. Cases copy it and change one
  // byte or the length.
  const std::string f9 = std::string(PIX + 192, '\0');
  // No case has a size.txt unless it writes one, so the shape has to be given here for the run to
  // get as far as the sound. Other cases pass --aspect for the same reason.
  const std::vector<std::string> wav = {"--aspect", "A", "--wav", "{dir}/s.wav"};
  // Several cases hold two problems at once and fix which one is reported first, such as an old
  // layout before a wrong extension, or a missing size.txt before missing frames. Values are also
  // chosen to pass an earlier check: -124 x -108 is 13392, the right area, so the range check on
  // the width has to stop it. Keep such pairs intact when the order of the packers' checks
  // changes.
  const Refusal cases[] = {
      // layout file
      {"missing_layout", "qx9pack", [](P p) { p.write_layout = false; p.layout = "nope.json"; }, {},
       "qx9_layout.json が見つかりません: nope.json\n", true},
      {"missing_layout6", "qx6pack", [](P p) { p.write_layout = false; p.layout = ""; }, {},
       "qx6_layout.json が見つかりません: \n", true},
      {"non_ascii", "qx9pack",
       [](P p) { p.write_layout = false; paths::write_file(p.layout, "{\"roles\": \"\xc3\xa9\"}"); },
       {}, "{layout}: レイアウトファイルに ASCII 以外の文字があります (12 バイト目)\n", true},
      {"not_json", "qx6pack",
       [](P p) { p.write_layout = false; paths::write_file(p.layout, "{\"roles\": [1,}"); }, {},
       "{layout}: レイアウトファイルを JSON として読めません", false},
      {"top_array", "qx9pack", [](P p) { p.lay = ordered_json::array({1}); }, {},
       layout_msg("JSON の最上位がオブジェクトではありません\n"), true},
      {"no_roles", "qx6pack", [](P p) { p.lay.erase("roles"); }, {}, layout_msg("roles がありません\n"), true},
      {"roles_number", "qx9pack", [](P p) { p.lay["roles"] = 5; }, {"--aspect", "A"},
       layout_msg("roles が文字列ではありません"), false},
      {"frame_bytes_text", "qx9pack", [](P p) { p.lay["frame_bytes"] = "15360"; }, {"--aspect", "A"},
       layout_msg("frame_bytes が整数ではありません"), false},
      // a value nested 100 000 lists deep is refused before it is parsed; one nested as deep
      // as the parser takes is named by its kind, never shown
      {"deep_pixels9", "qx9pack", [](P p) { deep_value(p, "pixels"); }, {"--aspect", "A"},
       "{layout}: レイアウトファイルの入れ子が深すぎます (1000 段まで、", false},
      {"deep_top6", "qx6pack", [](P p) { deep_value(p, ""); }, {},
       "{layout}: レイアウトファイルの入れ子が深すぎます (1000 段まで、1001 バイト目)\n", true},
      {"deepest_taken_version6", "qx6pack", [](P p) { deep_value(p, "version", 999); }, {"--aspect", "A"},
       layout_msg("version が整数ではありません (配列)\n"), true},
      {"deepest_taken_samples9", "qx9pack", [](P p) { deep_value(p, "block_samples", 999); }, {"--aspect", "A"},
       layout_msg("block_samples が数ではありません\n"), true},
      {"long_text_pixels6", "qx6pack", [](P p) { p.lay["pixels"] = std::string(1 << 20, '7'); }, {"--aspect", "A"},
       layout_msg("pixels が整数ではありません (文字列)\n"), true},
      // ... but only where they are used: a wrong output name and a missing size.txt come first
      {"roles_number_after_ext", "qx6pack", [](P p) { p.lay["roles"] = 5; p.out = p.dir + "/m.qxm"; }, {},
       "出力ファイルの拡張子は .QX6 にしてください\n", true},
      {"frame_bytes_text_after_size_txt", "qx9pack", [](P p) { p.lay["frame_bytes"] = "15360"; }, {},
       "size.txt がありません。--aspect A (4:3) か B (16:9) を指定してください\n", true},
      {"number_beyond_double9", "qx9pack",
       [](P p) { p.write_layout = false; paths::write_file(p.layout, "{\"roles\": \"W\", \"frame_bytes\": 1e999999}"); },
       {}, "{layout}: レイアウトファイルの数 1e999999 は大きすぎます\n", true},
      {"number_beyond_double6", "qx6pack",
       [](P p) { p.write_layout = false; paths::write_file(p.layout, "{\"pixels\": -1e400, \"roles\": \"\"}"); },
       {}, "{layout}: レイアウトファイルの数 -1e400 は大きすぎます\n", true},
      {"old_layout_before_ext", "qx9pack", [](P p) { p.lay.erase("fmt_ofs"); p.out = p.dir + "/m.qxm"; }, {},
       "qx9_layout.json が古い版です (laymk9 で作り直してください)\n", true},
      // output name
      {"ext_qxm", "qx9pack", [](P p) { p.out = p.dir + "/m.qxm"; }, {},
       "出力ファイルの拡張子は .QX9 にしてください\n", true},
      {"ext_bak", "qx9pack", [](P p) { p.out = p.dir + "/m.qx9.bak"; }, {},
       "出力ファイルの拡張子は .QX9 にしてください\n", true},
      {"ext_only", "qx6pack", [](P p) { p.out = p.dir + "/.QX6"; }, {},
       "出力ファイルの拡張子は .QX6 にしてください\n", true},
      {"ext_qx9_for_qx6", "qx6pack", [](P p) { p.out = p.dir + "/m.QX9"; }, {},
       "出力ファイルの拡張子は .QX6 にしてください\n", true},
      {"no_ext6", "qx6pack", [](P p) { p.out = p.dir + "/movie"; }, {},
       "出力ファイルの拡張子は .QX6 にしてください\n", true},
      // pixels, size.txt, shape
      {"no_pixels", "qx9pack", [](P p) { p.lay.erase("pixels"); }, {}, layout_msg("pixels がありません\n"), true},
      {"pixels_zero", "qx9pack", [](P p) { p.lay["pixels"] = 0; }, {}, layout_msg("pixels (0) が"), false},
      {"no_size_txt_before_frames", "qx9pack", [](P p) { p.frames = p.dir + "/nowhere"; }, {},
       "size.txt がありません。--aspect A (4:3) か B (16:9) を指定してください\n", true},
      {"no_size_txt_before_geom", "qx6pack", [](P p) { p.lay.erase("geom"); }, {},
       "size.txt がありません。--aspect A (4:3) か B (16:9) を指定してください\n", true},
      {"size_txt_garbage", "qx9pack", [](P p) { p.size_txt("wide 108"); }, {"--aspect", "A"},
       "{dir}/q/size.txt: 幅と高さの 2 つの整数が読めません\n", true},
      {"size_txt_one_word", "qx6pack", [](P p) { p.size_txt("124\r\n"); }, {},
       "{dir}/q/size.txt: 幅と高さの 2 つの整数が読めません\n", true},
      {"size_no_shape", "qx9pack", [](P p) { p.size_txt("100 100 64\r\n"); }, {},
       "減色データのサイズ 100x100 はどの画面の形とも合いません\n", true},
      {"size_no_shape6", "qx6pack", [](P p) { p.size_txt("-5 7"); }, {},
       "減色データのサイズ -5x7 はどの画面の形とも合いません\n", true},
      {"size_beyond_64_bits9", "qx9pack", [](P p) { p.size_txt("9999999999999999999 108 64\r\n"); }, {},
       "減色データのサイズ 9999999999999999999x108 はどの画面の形とも合いません\n", true},
      {"size_below_64_bits6", "qx6pack", [](P p) { p.size_txt("-009223372036854775809 +0108"); }, {},
       "減色データのサイズ -9223372036854775809x108 はどの画面の形とも合いません\n", true},
      {"size_beyond_64_bits_aspect", "qx6pack", [](P p) { p.size_txt("124 18446744073709551724"); },
       {"--aspect", "A"}, "減色データのサイズ 124x18446744073709551724 が 124x108 と違います\n", true},
      {"malformed_geom_passed_over", "qx9pack",
       [](P p) { p.size_txt("100 100"); p.lay["geom"]["A"] = "junk"; }, {},
       "減色データのサイズ 100x100 はどの画面の形とも合いません\n", true},
      {"size_differs9", "qx9pack", [](P p) { p.size_txt("144 93 64\r\n"); }, {"--aspect", "A"},
       "減色データのサイズ 144x93 が 124x108 と違います (quant64 --width 124 --height 108 で作り直してください)\n",
       true},
      {"size_differs6", "qx6pack", [](P p) { p.size_txt("124 108 256\r\n"); }, {"--aspect", "B"},
       "減色データのサイズ 124x108 が 144x93 と違います\n", true},
      {"geom_not_object", "qx9pack", [](P p) { p.lay["geom"] = {1, 2}; }, {"--aspect", "A"},
       layout_msg("geom がオブジェクトではありません\n"), true},
      {"geom_short", "qx6pack", [](P p) { p.lay["geom"]["A"] = {124}; }, {"--aspect", "A"},
       layout_msg("geom の A が 2 つ以上の整数の並びではありません\n"), true},
      {"geom_missing_shape", "qx9pack", [](P p) { p.lay["geom"].erase("B"); }, {"--aspect", "B"},
       layout_msg("geom に B がありません\n"), true},
      {"geom_float", "qx9pack", [](P p) { p.lay["geom"]["A"] = {124.0, 108}; }, {"--aspect", "A"},
       layout_msg("geom の A が 2 つ以上の整数の並びではありません\n"), true},
      {"area_differs", "qx6pack", [](P p) { p.lay["pixels"] = 13000; }, {"--aspect", "A"},
       layout_msg("geom の A (124x108) が pixels 13000 と合いません\n"), true},
      {"area_overflow", "qx9pack", [](P p) { p.lay["geom"]["A"] = {4294967296LL, 4294967296LL}; },
       {"--aspect", "A"}, layout_msg("geom の A (4294967296x4294967296) が pixels 13392 と合いません\n"), true},
      {"width_range", "qx9pack",
       [](P p) { p.lay["geom"]["A"] = {-124, -108}; }, {"--aspect", "A"},
       layout_msg("geom の A の幅 (-124) が 0〜65535 の範囲外です\n"), true},
      // format byte, version, signature, format offset
      {"fmt_no_shape", "qx6pack", [](P p) { p.lay["fmt"].erase("A"); }, {"--aspect", "A"},
       layout_msg("fmt に A がありません\n"), true},
      {"fmt_256", "qx9pack", [](P p) { p.lay["fmt"]["A"] = 256; }, {"--aspect", "A"},
       layout_msg("fmt の A (256) が 0〜255 の範囲外です\n"), true},
      {"no_version", "qx6pack", [](P p) { p.lay.erase("version"); }, {"--aspect", "A"},
       layout_msg("version がありません\n"), true},
      {"version_negative", "qx9pack", [](P p) { p.lay["version"] = -1; }, {"--aspect", "A"},
       layout_msg("version (-1) が 0〜255 の範囲外です\n"), true},
      {"no_sig_ofs", "qx9pack", [](P p) { p.lay.erase("sig_ofs"); }, {"--aspect", "A"},
       layout_msg("sig_ofs がありません\n"), true},
      {"no_fmt_ofs6", "qx6pack", [](P p) { p.lay.erase("fmt_ofs"); }, {"--aspect", "A"},
       layout_msg("fmt_ofs がありません\n"), true},
      {"sig_ofs_negative", "qx9pack", [](P p) { p.lay["sig_ofs"] = -3; }, {"--aspect", "A"},
       layout_msg("sig_ofs (-3) がブロックの外です\n"), true},
      {"sig_ofs_huge", "qx6pack", [](P p) { p.lay["sig_ofs"] = 18446744073709551615ULL; }, {"--aspect", "A"},
       layout_msg("sig_ofs (18446744073709551615) が大きすぎます\n"), true},
      {"sig_ofs_at_end", "qx6pack", [](P p) { p.lay["sig_ofs"] = 15353; }, {"--aspect", "A"},
       layout_msg("sig_ofs (15353) がブロックの外です\n"), true},
      {"sig_ofs_text", "qx9pack", [](P p) { p.lay["sig_ofs"] = "14895"; }, {"--aspect", "A"},
       layout_msg("sig_ofs が整数ではありません"), false},
      {"sig_not_x", "qx9pack", [](P p) { p.lay["sig_ofs"] = 14894; }, {"--aspect", "A"},
       layout_msg("roles の sig_ofs から 8 文字が XXXXXXXX ではありません\n"), true},
      {"fmt_ofs_not_f", "qx6pack", [](P p) { p.lay["fmt_ofs"] = 15356; }, {"--aspect", "A"},
       layout_msg("roles の fmt_ofs の文字が F ではありません\n"), true},
      {"fmt_ofs_outside", "qx9pack", [](P p) { p.lay["fmt_ofs"] = 15360; }, {"--aspect", "A"},
       layout_msg("fmt_ofs (15360) がブロックの外です\n"), true},
      {"roles_length", "qx6pack", [](P p) { p.lay["frame_bytes"] = 15361; }, {"--aspect", "A"},
       layout_msg("roles の長さ 15360 が frame_bytes 15361 と違います\n"), true},
      // letter counts
      {"i_count", "qx9pack", [](P p) { p.set_first('I', 5000, 'Z'); }, {"--aspect", "A"},
       layout_msg("roles の I の数 13391 が 13392 ではありません\n"), true},
      {"l_count9", "qx9pack", [](P p) { p.set_roles(1, 'Z'); }, {"--aspect", "A"},
       layout_msg("roles の L の数 191 が 192 ではありません\n"), true},
      {"n_count9", "qx9pack", [](P p) { p.set_roles(15100, 'N'); }, {"--aspect", "A"},
       layout_msg("roles の N の数 3 が 2 ではありません\n"), true},
      {"no_len_min9", "qx9pack", [](P p) { p.lay.erase("len_min"); }, {"--aspect", "A"},
       layout_msg("len_min がありません\n"), true},
      {"len_max9", "qx9pack", [](P p) { p.lay["len_max"] = 1310; }, {"--aspect", "A"},
       layout_msg("roles の W と T の数 1311 が len_max 1310 と違います\n"), true},
      {"p_count6", "qx6pack", [](P p) { p.lay["pal_entries"] = 79; }, {"--aspect", "A"},
       layout_msg("roles の P の数 80 が pal_entries 79 と違います\n"), true},
      {"no_pal_entries", "qx6pack", [](P p) { p.lay.erase("pal_entries"); }, {"--aspect", "A"},
       layout_msg("pal_entries がありません\n"), true},
      {"l_count6", "qx6pack", [](P p) { p.set_roles(2, 'Z'); }, {"--aspect", "A"},
       layout_msg("roles の L の数 239 が 240 ではありません\n"), true},
      {"n_count6", "qx6pack", [](P p) { p.set_roles(15359, 'X'); }, {"--aspect", "A"},
       layout_msg("roles の N が 1 個しかありません (2 個必要です)\n"), true},
      // samples per block
      {"samples_zero9", "qx9pack", [](P p) { p.lay["block_samples"] = 0; }, {"--aspect", "A"},
       layout_msg("block_samples (0) は 0 より大きく 65535 以下にしてください\n"), true},
      {"samples_big9", "qx9pack", [](P p) { p.lay["block_samples"] = 65535.5; }, {"--aspect", "A"},
       layout_msg("block_samples (65535.5) は 0 より大きく 65535 以下にしてください\n"), true},
      {"samples_text9", "qx9pack", [](P p) { p.lay["block_samples"] = "1310"; }, {"--aspect", "A"},
       layout_msg("block_samples が数ではありません\n"), true},
      {"samples_fraction6", "qx6pack", [](P p) { p.lay["block_samples"] = 1310.5; }, {"--aspect", "A"},
       layout_msg("block_samples (1310.5) は 1〜65535 の整数にしてください\n"), true},
      {"samples_big6", "qx6pack", [](P p) { p.lay["block_samples"] = 65536; }, {"--aspect", "A"},
       layout_msg("block_samples (65536) は 1〜65535 の整数にしてください\n"), true},
      // quantised frames
      {"no_frames", "qx9pack",
       [](P p) {
         // The two good frames stay in the original folder, so the packer is pointed to a new one.
         // It contains a file with another extension and a folder named like a frame, and neither
         // may count as a frame.
         p.frames = p.dir + "/q/empty";
         paths::make_dirs(p.frames);
         paths::write_file(p.frames + "/000000.txt", "");
         paths::make_dirs(p.frames + "/000001.bin");
       },
       {"--aspect", "A"},
       "フレームがありません\n", true},
      {"no_frames_folder", "qx6pack", [](P p) { p.frames = p.dir + "/nowhere"; }, {"--aspect", "B"},
       "フレームがありません\n", true},
      {"frame_short9", "qx9pack", [f9](P p) { p.frame(0, f9); p.frame(1, f9.substr(1)); }, {"--aspect", "A"},
       "{frames}/000001.bin: サイズ 13583 (期待値 13584 = 124x108 + 64色パレット)。quant64 を "
       "--colors 64 で、画像サイズ 124x108 で実行してください\n", true},
      {"frame_64colour_for_qx6", "qx6pack", [f9](P p) { p.frame(0, f9); }, {"--aspect", "A"},
       "{frames}/000000.bin: サイズ 13584 (期待値 14160 = 124x108 + 256 色パレット)。quant64 を "
       "--colors 256 で実行してください\n", true},
      {"frame_index_64", "qx9pack", [f9](P p) { std::string f = f9; f[77] = 64; p.frame(3, f); }, {"--aspect", "A"},
       "{frames}/000003.bin: 値の範囲外 (index<=63, palette<=31)\n", true},
      {"frame_palette_32", "qx9pack", [f9](P p) { std::string f = f9; f[PIX + 191] = 32; p.frame(2, f); },
       {"--aspect", "A"}, "{frames}/000002.bin: 値の範囲外 (index<=63, palette<=31)\n", true},
      {"earlier_frame_first", "qx9pack",
       [f9](P p) { std::string f = f9; f[0] = 99; p.frame(0, f); p.frame(1, f9 + "x"); }, {"--aspect", "A"},
       "{frames}/000000.bin: 値の範囲外", false},
      {"hidden_frame_counts_for_qx9", "qx9pack", [](P p) { paths::write_file(p.frames + "/.x.bin", "abc"); },
       {"--aspect", "A"},
       "{frames}/.x.bin: サイズ 3 (期待値 13584 = 124x108 + 64色パレット)。quant64 を --colors 64 で、"
       "画像サイズ 124x108 で実行してください\n", true},
      {"size_before_range", "qx9pack", [f9](P p) { std::string f = f9 + "x"; f[0] = 99; p.frame(1, f); },
       {"--aspect", "A"}, "{frames}/000001.bin: サイズ 13585 (期待値 13584", false},
      // sound
      {"wav_rate", "qx9pack", [](P p) { wav_file(p, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "abc"); },
       wav, "WAV のサンプリング周波数が 44100Hz です (15700Hz にしてください)\n", true},
      {"wav_24bit_48k", "qx6pack", [](P p) { wav_file(p, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "abcdef"); },
       wav, "WAV のサンプリング周波数が 48000Hz です (15700Hz にしてください)\n", true},
      {"wav_24bit", "qx9pack", [](P p) { wav_file(p, 15700, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "abcdef"); },
       wav, "WAV は 8bit または 16bit にしてください\n", true},
      {"wav_float", "qx6pack", [](P p) { wav_file(p, 15700, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::string(8, '\0')); },
       wav, "{dir}/s.wav: WAV のデータが整数 PCM ではありません (PCM の WAV にしてください)\n", true},
      {"wav_ulaw", "qx9pack", [](P p) { wav_file(p, 15700, SF_FORMAT_WAV | SF_FORMAT_ULAW, "abcd"); },
       wav, "{dir}/s.wav: WAV のデータが整数 PCM ではありません", false},
      {"wav_aiff", "qx9pack", [](P p) { wav_file(p, 15700, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "abcd"); },
       wav, "{dir}/s.wav: RIFF WAVE ファイルではありません\n", true},
      {"wav_text", "qx6pack", [](P p) { paths::write_file(p.dir + "/s.wav", "just some text, not sound"); },
       wav, "{dir}/s.wav: WAV ファイルとして読めません (", false},
      {"wav_cut_header", "qx6pack",
       [](P p) {
         wav_file(p, 15700, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, std::string(100, 'a'));
         std::string b;
         paths::read_file(p.dir + "/s.wav", &b);
         // Twenty bytes are the RIFF header of 12 and the 8 bytes that announce the format chunk.
         // Its contents are gone, so the file cannot be opened as sound, unlike one that is cut
         // inside its data.
         paths::write_file(p.dir + "/s.wav", b.substr(0, 20));
       },
       wav, "{dir}/s.wav: WAV ファイルとして読めません (", false},
      {"wav_16bit_cut_at_odd_byte", "qx6pack",
       [](P p) { paths::write_file(p.dir + "/s.wav", hand_wav(1, 16, "abc", 40)); }, wav,
       "{dir}/s.wav: 16bit の WAV のデータが奇数バイトです (ファイルが途中で切れています)\n", true},
      {"wav_missing", "qx9pack", [](P) {}, wav, "{dir}/s.wav: WAV ファイルがありません\n", true},
      {"wav_folder", "qx9pack", [](P p) { paths::make_dirs(p.dir + "/s.wav"); }, wav,
       "{dir}/s.wav: WAV ファイルとして読めません (フォルダです)\n", true},
      // options that parse but cannot be used, and an output that cannot be written
      {"negative_delay", "qx9pack", [](P) {}, {"--audio-delay", "-5"},
       "--audio-delay は 0 以上にしてください: -5\n", true},
      {"out_folder_missing", "qx6pack", [](P p) { p.out = p.dir + "/no/such/m.QX6"; }, {"--aspect", "A"},
       "{dir}/no/such/m.QX6: 出力ファイルを作れません (No such file or directory)\n", true},
      {"out_is_folder", "qx9pack", [](P p) { p.out = p.dir + "/d.QX9"; paths::make_dirs(p.out); }, {"--aspect", "A"},
       "{dir}/d.QX9: 出力ファイルを書き込めません (Is a directory)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool qx9 = std::string(c.tool) == "qx9pack";
    // Each case works in a folder named after it, so the names in the table must differ.
    Pack pk(std::string("bad_") + c.name, qx9 ? "qx9" : "qx6");
    const std::string good = qx9 ? f9 : std::string(PIX + 768, '\0');
    // Good frames first, then `setup`: a case that says nothing about frames then fails for its
    // own reason and not for a missing or bad frame.
    pk.frame(0, good);
    pk.frame(1, good);
    c.setup(pk);
    std::vector<std::string> extra;
    for (const auto& e : c.extra) extra.push_back(replace_all(e, "{dir}", pk.dir));
    // Has to be asked before the run but after `setup`, which is where one case creates a folder
    // under the output's name. That folder still exists afterwards and must not be taken for an
    // output file.
    const bool out_was_dir = paths::is_dir(pk.out);
    auto r = pk.run(c.tool, extra);
    std::string want = replace_all(c.message, "{dir}", pk.dir);
    // The placeholders are filled in after `setup`, because a case may have moved `frames` or
    // `layout`, and the message names the path that was really used.
    want = replace_all(want, "{frames}", pk.frames);
    want = replace_all(want, "{layout}", pk.layout);
    EXPECT_EQ(r.status, 1) << r.err;
    if (c.exact) {
      EXPECT_EQ(r.err, want);
    } else {
      EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    }
    // A refused run prints nothing on the normal output, so no summary appears for a movie that
    // was not made.
    EXPECT_EQ(r.out, "");
    if (!out_was_dir) {
      EXPECT_FALSE(paths::exists(pk.out));
    }
    // No temporary file is left behind either.
    for (const auto& n : paths::list_dir(pk.dir)) EXPECT_NE(n[0], '.') << n;
  }
}

TEST(Packers, ReadersPassOverWhatIsNotTheirs) {
  // Inputs that each packer takes as they are: the rules that hold for one packer only, entries
  // and files that are not part of the movie, and numbers at the edge of their range.
  using P = Pack&;
  struct Case {
    const char* name;
    const char* tool;
    std::function<void(Pack&)> setup;
    std::vector<std::string> extra;
    size_t blocks;
    std::string first_line;  // after "{out}: "
    std::function<void(const std::string& file, const std::string& out)> check;
  };
  const Case cases[] = {
      // QX6 has no `pixels >= 1` rule: a picture of no bytes packs to blocks of palette and sound.
      {"qx6_no_picture", "qx6pack",
       [](P p) {
         // A width of 0 gives the area 0 x 108 = 0, which agrees with `pixels`. The frame file
         // then consists of its 768 palette bytes alone.
         p.lay["pixels"] = 0;
         p.lay["geom"]["A"] = {0, 108};
         p.frame(0, palette_with(std::string(768, '\0'), 1, 1, 4));
       },
       {"--aspect", "A"}, 2, "4:3 0x108, 1 frames + 1, 2 blocks x 15360 bytes",
       [](const std::string& file, const std::string&) {
         EXPECT_EQ(file.substr(15023, 8), sig("Q6", 16, 1, 0, 108));
         // Entry 1 is the single entry that is not black, so it is the first change in the block
         // after the frame.
         EXPECT_EQ(decode(layout_embed::LAYOUTS()["qx6"]["roles"], file, 1).p[0], 1);
       }},
      // A malformed geom entry stored before the one that matches size.txt is passed over.
      {"qx6_malformed_geom_first", "qx6pack",
       [](P p) {
         p.lay["geom"]["A"] = "junk";
         p.size_txt("144 93 256\r\n");
         p.frame(0, std::string(PIX + 768, '\0'));
       },
       {}, 2, "16:9 144x93, 1 frames + 1", nullptr},
      {"qx9_short_geom_first", "qx9pack",
       [](P p) {
         p.lay["geom"]["A"] = {144};
         // Signs and leading zeros are read as part of the numbers, so this still means 144 x 93.
         // The entry A with a single number is passed over, and B matches.
         p.size_txt("+144 093");
         p.frame(0, std::string(PIX + 192, '\0'));
       },
       {}, 2, "16:9 144x93, 1 frames + 1", nullptr},
      // Hidden files do not match *.bin for the QX6 packer (the QX9 packer counts them).
      {"qx6_hidden_files", "qx6pack",
       [](P p) {
         p.frame(0, std::string(PIX + 768, '\0'));
         p.frame(1, std::string(PIX + 768, '\0'));
         // Neither file has the size of a frame, so the run would be refused if they were taken.
         // Three blocks in the result mean that the two real frames alone were counted.
         paths::write_file(p.frames + "/.x.bin", "left by an editor");
         paths::write_file(p.frames + "/.bin", "");
       },
       {"--aspect", "A"}, 3, "4:3 124x108, 2 frames + 1", nullptr},
      // A lead-in near 2^63 samples: every slot silent, the audio line counts the WAV alone.
      {"qx9_delay_near_2_63", "qx9pack",
       [](P p) {
         p.frame(0, std::string(PIX + 192, '\0'));
         write_wav(p.dir + "/s.wav", 15700, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "abcdefgh");
       },
       {"--aspect", "A", "--audio-delay", "9223372036854775807", "--wav", "{dir}/s.wav"}, 2,
       "4:3 124x108, 1 frames + 1",
       [](const std::string& file, const std::string& out) {
         const std::string roles = layout_embed::LAYOUTS()["qx9"]["roles"];
         for (size_t b = 0; b < 2; ++b) EXPECT_EQ(decode(roles, file, b).pcm, std::string(1311, '\x80'));
         EXPECT_NE(out.find("  audio: 8 samples (0.0s), "), std::string::npos) << out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pack pk(std::string("pass_") + c.name, std::string(c.tool) == "qx9pack" ? "qx9" : "qx6");
    c.setup(pk);
    std::vector<std::string> extra;
    for (const auto& e : c.extra) extra.push_back(replace_all(e, "{dir}", pk.dir));
    auto r = pk.run(c.tool, extra);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the beginning of the output is compared, which is enough to show the chosen shape, the
    // size and the number of frames.
    EXPECT_EQ(r.out.rfind(pk.out + ": " + c.first_line, 0), 0u) << r.out;
    const std::string file = testutil::read_text(pk.out);
    EXPECT_EQ(file.size(), c.blocks * FB);
    if (c.check) c.check(file, r.out);
  }
}

TEST(Packers, FailedRunLeavesAnExistingMovieUntouched) {
  for (const char* tool : {"qx9pack", "qx6pack"}) {
    const bool qx9 = std::string(tool) == "qx9pack";
    Pack pk(std::string("keep_") + tool, qx9 ? "qx9" : "qx6");
    pk.frame(0, std::string(PIX + (qx9 ? 192 : 768), '\0'));
    paths::write_file(pk.out, "an older movie");
    // The wrong rate makes the run fail although layout, frames and output name are good, so the
    // existing movie is at stake when the packer stops.
    write_wav(pk.dir + "/s.wav", 22050, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "ab");
    auto r = pk.run(tool, {"--aspect", "A", "--wav", pk.dir + "/s.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::read_text(pk.out), "an older movie");
    // Counting the entries shows that no temporary file is left in the folder, whatever its name
    // would be.
    EXPECT_EQ(paths::list_dir(pk.dir).size(), 4u);  // q, layout.json, s.wav, the movie
    // A successful run replaces it.
    r = pk.run(tool, {"--aspect", "A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_text(pk.out).size(), 2 * FB);
    EXPECT_EQ(paths::list_dir(pk.dir).size(), 4u);
  }
}

// A long movie: thousands of frames (symlinks to a few files) packed under a limit of address
// space that a packer holding all frames or the whole file in memory could not stay within.
TEST(Packers, ThousandsOfFramesInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit any address-space limit";
#endif
  constexpr size_t NF = 4000, DISTINCT = 5;
  constexpr long LIMIT_MB = 64;  // holding the frames and the file would take some 120 MB
  for (const char* tool : {"qx9pack", "qx6pack"}) {
    SCOPED_TRACE(tool);
    const bool qx9 = std::string(tool) == "qx9pack";
    Pack pk(std::string("many_") + tool, qx9 ? "qx9" : "qx6");
    pk.size_txt("124 108 " + std::string(qx9 ? "64" : "256") + "\n");
    // The real files live outside the frames folder, so they are not taken as frames themselves.
    paths::make_dirs(pk.dir + "/src");
    // Each palette differs from the one before in at most 20 entries, so a QX6 block carries
    // every change and the replayed palette is the previous frame's.
    std::vector<std::string> frames;
    // Palette `i` has colours in entries 10i to 10i + 9 and is black elsewhere. Going to the next
    // one blackens ten entries and sets ten others, and so does the step from the last file back
    // to the first.
    for (size_t i = 0; i < DISTINCT; ++i) {
      const uint32_t seed = static_cast<uint32_t>(40 + i);
      frames.push_back(qx9 ? random_frame(seed, 64, 192)
                           : qx6_frame(seed, palette_with(std::string(768, '\0'), 10 * i,
                                                          10 * i + 9, seed)));
      paths::write_file(pk.dir + "/src/" + std::to_string(i) + ".bin", frames.back());
    }
    for (size_t b = 0; b < NF; ++b) {
      char name[32];
      std::snprintf(name, sizeof name, "/%06zu.bin", b);
      ASSERT_EQ(::symlink((pk.dir + "/src/" + std::to_string(b % DISTINCT) + ".bin").c_str(),
                          (pk.frames + name).c_str()), 0);
    }
    std::string samples;
    for (int i = 0; i < 9000; ++i) samples += static_cast<char>(i * 7 % 251);
    write_wav(pk.dir + "/s.wav", 15700, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, samples);
    // The limit is on address space, 64 x 1048576 bytes, so memory that is merely reserved or
    // mapped counts too. Mapping the whole movie file would break it just like reading it.
    pk.wrap = {"prlimit", "--as=" + std::to_string(LIMIT_MB << 20)};
    auto r = pk.run(tool, {"--wav", pk.dir + "/s.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 4000 frames + 1, 4001 blocks x 15360 bytes = 61455360 bytes "), std::string::npos)
        << r.out;

    const std::string file = testutil::read_text(pk.out);
    ASSERT_EQ(file.size(), (NF + 1) * FB);
    const std::string roles = layout_embed::LAYOUTS()[qx9 ? "qx9" : "qx6"]["roles"];
    // The lead-in and the 9000 samples make 10310, which end inside block 7. All later blocks
    // check that the silence goes on to the end of the movie.
    const std::string stream = std::string(1310, '\x80') + samples;
    const auto pals = qx9 ? std::vector<std::string>() : replay(file, NF + 1);
    for (size_t b = 0; b <= NF; ++b) {
      const Decoded d = decode(roles, file, b);
      const std::string before = b ? frames[(b - 1) % DISTINCT].substr(PIX) : std::string();
      // A fatal assertion, so that one wrong block ends the test and does not print thousands of
      // long differences.
      ASSERT_EQ(d.img, b < NF ? frames[b % DISTINCT].substr(0, PIX) : std::string(PIX, '\0')) << b;
      if (qx9)
        ASSERT_EQ(d.l, b ? before : std::string(192, '\0')) << b;
      else
        ASSERT_EQ(pals[b], b ? before : std::string(768, '\0')) << b;
      ASSERT_EQ(d.pcm, expect_slots(stream, b * 1310, 1310, 1311)) << b;
    }
  }
}

// A long sound: a 16-bit stereo WAV of 80 MB (21 minutes; past what the movie takes, its data
// is a hole in the file) packed under a limit of address space that a packer holding the
// sound in memory could not stay within. The blocks carry the WAV's samples all the same.
TEST(Packers, LongSoundInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit any address-space limit";
#endif
  constexpr size_t NF = 1500;
  constexpr uint32_t WAV_FRAMES = 20000000;
  constexpr long LIMIT_MB = 64;  // the file's data, the converted and the mixed samples: 140 MB
  const std::string dir = testutil::fresh_dir("pack_long_sound");
  std::mt19937 rng(9);
  // Random samples for 1501 blocks of 1310 stereo frames. The lead-in takes the place of one
  // block, so the movie ends before these samples do and none of the zeros behind them is expected
  // in it.
  std::vector<int16_t> head(2 * (NF + 1) * 1310);
  for (auto& v : head) v = static_cast<int16_t>(rng());
  std::string stream(1310, '\x80');
  for (size_t i = 0; i < head.size(); i += 2)
    stream += static_cast<char>((((head[i] >> 8) + 128) + ((head[i + 1] >> 8) + 128)) / 2);
  std::string bytes = hand_wav(2, 16, le16(head), WAV_FRAMES * 4);
  // hand_wav counted the bytes of `head` alone. The RIFF size must cover the whole data: 80000000
  // bytes plus the 36 header bytes that follow the size field.
  const uint32_t riff = static_cast<uint32_t>(36 + WAV_FRAMES * 4);
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((riff >> (8 * i)) & 255);
  const std::string wav = dir + "/long.wav";
  paths::write_file(wav, bytes);
  // Makes the file longer, up to the declared length after its 44 header bytes. The added part
  // reads as zeros and, on file systems with sparse files, takes no space.
  ASSERT_EQ(::truncate(wav.c_str(), 44 + static_cast<off_t>(WAV_FRAMES) * 4), 0);

  for (const char* tool : {"qx9pack", "qx6pack"}) {
    SCOPED_TRACE(tool);
    const bool qx9 = std::string(tool) == "qx9pack";
    Pack pk(std::string("long_sound_") + tool, qx9 ? "qx9" : "qx6");
    pk.size_txt("124 108 " + std::string(qx9 ? "64" : "256") + "\n");
    // One frame of zeros serves as all 1500 through symbolic links; the pictures do not matter
    // here, only the sound does.
    paths::write_file(pk.dir + "/one.bin", std::string(PIX + (qx9 ? 192 : 768), '\0'));
    for (size_t b = 0; b < NF; ++b) {
      char name[32];
      std::snprintf(name, sizeof name, "/%06zu.bin", b);
      ASSERT_EQ(::symlink((pk.dir + "/one.bin").c_str(), (pk.frames + name).c_str()), 0);
    }
    pk.wrap = {"prlimit", "--as=" + std::to_string(LIMIT_MB << 20)};
    auto r = pk.run(tool, {"--wav", wav});
    ASSERT_EQ(r.status, 0) << r.err;
    // The audio part counts the whole WAV, 20000000 / 15700 = 1273.9 s, although the movie has
    // room for 125.2 s of it.
    EXPECT_NE(r.out.find("\n  audio: 20000000 samples (1273.9s), video 125.2s "), std::string::npos)
        << r.out;
    const std::string file = testutil::read_text(pk.out);
    ASSERT_EQ(file.size(), (NF + 1) * FB);
    const std::string roles = layout_embed::LAYOUTS()[qx9 ? "qx9" : "qx6"]["roles"];
    for (size_t b = 0; b <= NF; ++b)
      ASSERT_EQ(decode(roles, file, b).pcm, expect_slots(stream, b * 1310, 1310, 1311)) << b;
  }
}

TEST(Packers, OptionTables) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out, in_err;
  };
  // Option errors end with status 2, unlike the status 1 of the refusals above. The named layout
  // and frames do not exist here, so these errors must come before any file is looked at. An empty
  // expected text is found in any output and checks nothing.
  const Case cases[] = {
      {{"--run", "qx9pack", "-h"}, 0,
       "QX9 動画ファイル作成", ""},
      {{"--run", "qx6pack", "--help"}, 0, "QX6 (R7316) 動画ファイル作成", ""},
      {{"--run", "qx9pack", "--layout", "l", "--frames", "f", "-o", "x.QX9", "--audio-delay", "1.5"},
       2, "", "qx9pack: error:"},
      {{"--run", "qx9pack", "--layout", "l", "--frames", "f", "-o", "x.QX9", "--aspect", "a"}, 2, "",
       "qx9pack: error:"},
      {{"--run", "qx6pack", "--layout", "l", "--frames", "f"}, 2, "", "qx6pack: error:"},
      {{"--run", "qx6pack", "--layout", "l", "--frames", "f", "-o", "x.QX6", "--check-palette"}, 2, "",
       "qx6pack: error:"},
  };
  for (const auto& c : cases) {
    auto r = testutil::run_qxm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  const auto h9 = testutil::run_qxm({"--run", "qx9pack", "-h"}).out;
  for (const char* help :
       {"laymk9 の qx9_layout.json", "quant64 の frames ディレクトリ", "15700Hz の WAV (省略時は無音)",
        "出力ファイル (.QX9)", "画面の形 (省略時は size.txt から判定)",
        "音声の先頭に入れる無音サンプル数 (既定 = 1 ブロック分)",
        "前フレームの使用色を書き換えていないか検査 (quant64 --v9990-safe 用。今は不要)"})
    EXPECT_NE(h9.find(help), std::string::npos) << help << "\n" << h9;
  const auto h6 = testutil::run_qxm({"--run", "qx6pack", "-h"}).out;
  for (const char* help : {"laymk6 の qx6_layout.json", "quant64 (--colors 256) の frames ディレクトリ",
                           "出力ファイル (.QX6)", "{A,B}"})
    EXPECT_NE(h6.find(help), std::string::npos) << help << "\n" << h6;
  // The QX6 packer has no option for the lead-in; its sound starts after one silent block, as the
  // replay test shows.
  EXPECT_EQ(h6.find("--audio-delay"), std::string::npos);
}
