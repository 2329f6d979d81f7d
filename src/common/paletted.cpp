/*
 * Turns a folder of quantised frames, a frame layout and an optional sound track into one movie
 * file of equal-sized blocks. Layout checks come first: the screen shape is chosen and matched
 * with the frame size, then the layout's `roles` string, one letter per block byte, becomes lists
 * of byte positions in a BlockLayout. Frame files are checked next, and stream_movie then builds
 * and writes one block at a time from those lists. PackerKind carries the rules in which the two
 * formats differ. A failed check ends the run through `fatal`, so later steps index blocks without
 * testing again.
 */
#include "common/paletted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "common/convlib.h"
#include "common/fatal.h"
#include "common/layout_embed.h"
#include "common/numtext.h"
#include "common/outfile.h"
#include "common/packwav.h"
#include "common/paths.h"
#include "common/textcase.h"

namespace paletted {

using ordered_json = nlohmann::ordered_json;

// The extension has to be in upper case here, since check_out_ext compares it with the upper-cased
// extension of the output name. The two magic letters become the first two bytes of every block's
// signature.
const PackerKind QX9 = {"qx9", "Q9", ".QX9", 192, true, true, true, false, false, true, true};
const PackerKind QX6 = {"qx6", "Q6", ".QX6", 768, false, false, false, true, true, false, false};

namespace {

// Every value of a layout file is untrusted: each read goes through these, and anything of the
// wrong kind or range stops the packer with a message that names the file and the key.
[[noreturn]] void bad_layout(const std::string& path, const std::string& what) {
  fatal(path + ": このレイアウトでは作れません: " + what);
}

// The result is a reference into `obj`, so `obj` must outlive it. A value that is not an object
// has no keys to find and ends in the same "missing key" message.
const ordered_json& need(const ordered_json& obj, const std::string& key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end()) bad_layout(path, key + " がありません");
  return *it;
}

// An integer that fits 64 bits; unsigned values above that count as too large.
std::optional<int64_t> as_int(const ordered_json& v) {
  // The parser stores non-negative integers as unsigned, and the conversion below would wrap a
  // large one: 9223372036854775808 would come out negative and be judged as a different number.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  // This test is true for signed and unsigned integers but not for floats, so a layout that says
  // 192.0 where an integer is due is refused.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// What a value is, for a message: a number as its text, anything else by its kind only, since
// a string or a list can be of any length and depth.
std::string describe(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return v.dump();
    case ordered_json::value_t::string: return "文字列";
    case ordered_json::value_t::array: return "配列";
    case ordered_json::value_t::object: return "オブジェクト";
    case ordered_json::value_t::boolean: return "真偽値";
    default: return "null";
  }
}

int64_t need_int(const ordered_json& v, const std::string& name, const std::string& path) {
  // Tested before the general case because as_int gives nothing both for a number that is too
  // large and for a non-integer, and the two get different messages.
  if (v.is_number_unsigned() && !as_int(v)) bad_layout(path, name + " (" + v.dump() + ") が大きすぎます");
  auto i = as_int(v);
  if (!i) bad_layout(path, name + " が整数ではありません (" + describe(v) + ")");
  return *i;
}

// Both ends belong to the range: 0 and 65535 pass a check for 0 to 65535.
void need_range(int64_t v, int64_t lo, int64_t hi, const std::string& name,
                const std::string& path) {
  if (v < lo || v > hi)
    bad_layout(path, name + " (" + std::to_string(v) + ") が " + std::to_string(lo) + "〜" +
                         std::to_string(hi) + " の範囲外です");
}

// The first two numbers of a `geom` entry; absent when it is not a list of at least two integers.
std::optional<std::pair<int64_t, int64_t>> geom_pair(const ordered_json& entry) {
  // The size test has to come before the indexing, since reading an element beyond the end of a
  // const JSON array is undefined. Elements after the second are ignored.
  if (!entry.is_array() || entry.size() < 2 || !as_int(entry[0]) || !as_int(entry[1]))
    return std::nullopt;
  return std::make_pair(*as_int(entry[0]), *as_int(entry[1]));
}

std::pair<int64_t, int64_t> geom_wh(const ordered_json& entry, const std::string& key,
                                    const std::string& path) {
  const auto wh = geom_pair(entry);
  if (!wh) bad_layout(path, "geom の " + key + " が 2 つ以上の整数の並びではありません");
  return *wh;
}

// The quantised frame size that size.txt gives: its first two words, read as decimal integers
// of any size (one beyond 64 bits matches no shape but is still named in the messages).
struct FrameSize {
  DecimalInt w, h;
  bool operator==(const std::pair<int64_t, int64_t>& wh) const {
    // `value` counts only when `fits` is set, so a number too large for 64 bits compares unequal
    // to every shape.
    return w.fits && h.fits && w.value == wh.first && h.value == wh.second;
  }
  std::string text() const { return w.text + "x" + h.text; }
};

// The first two words of size.txt, when the file exists.
std::optional<FrameSize> read_size_txt(const std::string& frames_dir) {
  // size.txt lies beside the frames folder, not in it: for frames in work/q/frames it is
  // work/q/size.txt.
  const std::string path = paths::join(paths::dirname(paths::normalize(frames_dir)), "size.txt");
  // A missing file only means that the size is unknown, and the caller decides whether it can go
  // on. A file that exists but cannot be read or parsed is fatal.
  if (!paths::exists(path)) return std::nullopt;
  std::string text;
  if (paths::is_dir(path) || !paths::read_file(path, &text)) fatal(path + ": 読めません");
  std::vector<std::string> words;
  std::string w;
  for (char c : text) {
    // The range from tab to carriage return takes in newline, vertical tab and form feed too, so
    // the two numbers may be on one line or on two.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      if (!w.empty()) words.push_back(w);
      w.clear();
      // Whatever follows the second word is never looked at. The word buffer is already empty
      // here, so the step after the loop adds nothing.
      if (words.size() == 2) break;
    } else {
      w += c;
    }
  }
  // The last word is still pending when the text ends without white space, as in "320 240" with no
  // newline.
  if (!w.empty() && words.size() < 2) words.push_back(w);
  const auto q0 = words.size() < 2 ? std::nullopt : parse_decimal(words[0]);
  const auto q1 = words.size() < 2 ? std::nullopt : parse_decimal(words[1]);
  if (!q0 || !q1) fatal(path + ": 幅と高さの 2 つの整数が読めません");
  return FrameSize{*q0, *q1};
}

// What load_layout demands of the parsed file.
void check_top_level(const PackerKind& k, const ordered_json& lay, const std::string& path) {
  if (!lay.is_object()) bad_layout(path, "JSON の最上位がオブジェクトではありません");
  // Only their presence here: their values are looked at with the checks that use them.
  need(lay, "roles", path);
  need(lay, "frame_bytes", path);
  if (k.fmt_ofs_first && !lay.contains("fmt_ofs"))
    fatal(std::string(k.kind) + "_layout.json が古い版です (laymk9 で作り直してください)");
}

}  // namespace

// The empty candidate list leaves `path` as the one place given to look in. Only the top level is
// checked here; the values wait for choose_shape and check_block_layout.
ordered_json load_layout(const PackerKind& k, const std::string& path) {
  ordered_json lay = convlib::find_layout(k.kind, path, {}, "").lay;
  check_top_level(k, lay, path);
  return lay;
}

// Case is ignored, so ".qx9" is accepted as well as ".QX9".
void check_out_ext(const PackerKind& k, const std::string& out) {
  if (ascii_upper(paths::splitext(out).second) != k.ext)
    fatal(std::string("出力ファイルの拡張子は ") + k.ext + " にしてください");
}

namespace {

// choose_shape with the quantised frame size that `size` gives (absent when unknown), asked for
// once `pixels` has passed.
BlockLayout shape_for(const PackerKind& k, const ordered_json& lay, const std::string& path,
                      const std::optional<std::string>& aspect,
                      const std::function<std::optional<FrameSize>()>& size) {
  BlockLayout bl;
  bl.path = path;
  const int64_t pixels = need_int(need(lay, "pixels", path), "pixels", path);
  if (k.pixels_positive) need_range(pixels, 1, INT64_MAX, "pixels", path);
  const std::optional<FrameSize> q = size();

  // Without --aspect the shape needs size.txt before anything of `geom` is looked at.
  if (!aspect && !q) fatal("size.txt がありません。--aspect A (4:3) か B (16:9) を指定してください");
  const ordered_json& geom = need(lay, "geom", path);
  if (!geom.is_object()) bad_layout(path, "geom がオブジェクトではありません");
  // A given aspect decides the shape by itself, but a known frame size is still compared with that
  // shape further down.
  if (aspect) {
    bl.shape = *aspect;
  } else {
    // An entry that is not a list of two integers cannot match; it is passed over here and
    // refused only when it is the chosen one.
    for (auto it = geom.begin(); it != geom.end() && bl.shape.empty(); ++it)
      if (const auto wh = geom_pair(it.value()); wh && *q == *wh) bl.shape = it.key();
    // `q` holds a value here, because having neither an aspect nor a size has already stopped the
    // run. When several entries match, the first in file order was taken.
    if (bl.shape.empty()) fatal("減色データのサイズ " + q->text() + " はどの画面の形とも合いません");
  }
  auto entry = geom.find(bl.shape);
  if (entry == geom.end()) bad_layout(path, "geom に " + bl.shape + " がありません");
  const auto [w, h] = geom_wh(*entry, bl.shape, path);
  int64_t area;
  // The builtin reports overflow as true, so a product that wraps round can never pass as equal to
  // `pixels`.
  if (__builtin_mul_overflow(w, h, &area) || area != pixels)
    bad_layout(path, "geom の " + bl.shape + " (" + std::to_string(w) + "x" + std::to_string(h) +
                         ") が pixels " + std::to_string(pixels) + " と合いません");
  const std::string wh = std::to_string(w) + "x" + std::to_string(h);
  if (q && !(*q == std::make_pair(w, h))) {
    std::string msg = "減色データのサイズ " + q->text() + " が " + wh + " と違います";
    if (k.size_advice)
      msg += " (quant64 --width " + std::to_string(w) + " --height " + std::to_string(h) +
             " で作り直してください)";
    fatal(msg);
  }
  // The range of W and H is checked with the other byte-sized values.
  bl.pixels = static_cast<size_t>(pixels);
  // A plain cast could bring a huge value back into range: 4294967616 would become 320. Clamped to
  // INT_MAX, it stays outside 0 to 65535 and check_block_layout refuses it.
  bl.W = static_cast<int>(std::clamp<int64_t>(w, INT_MIN, INT_MAX));
  bl.H = static_cast<int>(std::clamp<int64_t>(h, INT_MIN, INT_MAX));
  return bl;
}

}  // namespace

BlockLayout choose_shape(const PackerKind& k, const ordered_json& lay,
                         const std::string& layout_path, const std::optional<std::string>& aspect,
                         const std::string& frames_dir) {
  // The file is read inside the callback, so a bad `pixels` value is reported before any trouble
  // with size.txt.
  return shape_for(k, lay, layout_path, aspect, [&] { return read_size_txt(frames_dir); });
}

// Runs the packer's layout checks before there are any frames: W and H stand in for size.txt, and
// `shape` is always given. The finished BlockLayout is dropped, as only the checks matter here.
void check_layout_for(const PackerKind& k, const ordered_json& lay, const std::string& path,
                      const std::string& shape, int W, int H) {
  check_top_level(k, lay, path);
  const auto dec = [](int v) { return DecimalInt{true, v, std::to_string(v)}; };
  BlockLayout bl = shape_for(k, lay, path, shape, [&] {
    return std::optional<FrameSize>(FrameSize{dec(W), dec(H)});
  });
  check_block_layout(k, lay, bl);
}

double check_block_samples(const PackerKind& k, const ordered_json& lay, const std::string& path,
                           bool per_block) {
  const ordered_json& bs = need(lay, "block_samples", path);
  if (!bs.is_number()) bad_layout(path, "block_samples が数ではありません");
  const double S = bs.get<double>();
  // `per_block` has no effect on kinds that need whole samples, as their minimum is 1 anyway. For
  // the others it raises the minimum to 1: with 0.5, the first block would get trunc(0.5) - 0 = 0
  // samples. The upper limit keeps each block's count within the two bytes that fill_sound writes.
  const bool ok = k.whole_samples ? S >= 1 && S <= 65535 && S == std::floor(S)
                                  : (per_block ? S >= 1 : S > 0) && S <= 65535;
  if (!ok)
    bad_layout(path, "block_samples (" + bs.dump() + ") は " +
                         (k.whole_samples ? "1〜65535 の整数にしてください"
                          : per_block ? "1 以上 65535 以下にしてください (1 ブロックに 1 サンプル以上が要ります)"
                                      : "0 より大きく 65535 以下にしてください"));
  return S;
}

// Needs `path`, `shape`, `W`, `H` and `pixels` as choose_shape sets them, and fills in the rest.
// The position lists are appended to, so `bl` must not have been through here before.
void check_block_layout(const PackerKind& k, const ordered_json& lay, BlockLayout& bl) {
  const std::string& path = bl.path;
  const ordered_json& fmt = need(lay, "fmt", path);
  if (!fmt.is_object()) bad_layout(path, "fmt がオブジェクトではありません");
  auto fmt_entry = fmt.find(bl.shape);
  if (fmt_entry == fmt.end()) bad_layout(path, "fmt に " + bl.shape + " がありません");
  const int64_t fmt_byte = need_int(*fmt_entry, "fmt の " + bl.shape, path);
  const int64_t fmt_ofs = need_int(need(lay, "fmt_ofs", path), "fmt_ofs", path);
  // The QX6 packer asks for every key of the block tail before it looks at any value; the
  // QX9 packer takes sig_ofs only when it places the signature.
  if (!k.fmt_ofs_first) need(lay, "sig_ofs", path);
  const int64_t version = need_int(need(lay, "version", path), "version", path);
  need_range(fmt_byte, 0, 255, "fmt の " + bl.shape, path);
  need_range(version, 0, 255, "version", path);
  // The signature stores width and height in two bytes each, so both must be in this range before
  // it is built.
  need_range(bl.W, 0, 65535, "geom の " + bl.shape + " の幅", path);
  need_range(bl.H, 0, 65535, "geom の " + bl.shape + " の高さ", path);
  const int64_t sig_ofs = need_int(need(lay, "sig_ofs", path), "sig_ofs", path);

  const ordered_json& roles_value = need(lay, "roles", path);
  if (!roles_value.is_string()) bad_layout(path, "roles が文字列ではありません");
  const std::string& roles = roles_value.get_ref<const std::string&>();
  const auto n_roles = static_cast<int64_t>(roles.size());
  // Signed arithmetic matters here: with 5 roles the limit is -3 and every offset is refused,
  // where an unsigned subtraction would wrap to a huge limit. Passing also guarantees that the
  // comparison below starts inside the string.
  if (sig_ofs < 0 || sig_ofs > n_roles - 8)
    bad_layout(path, "sig_ofs (" + std::to_string(sig_ofs) + ") がブロックの外です");
  // assemble_block writes the eight signature bytes over this place last, so the roles must set it
  // aside and not give it to sound, palette or picture.
  if (roles.compare(static_cast<size_t>(sig_ofs), 8, "XXXXXXXX") != 0)
    bad_layout(path, "roles の sig_ofs から 8 文字が XXXXXXXX ではありません");
  if (fmt_ofs < 0 || fmt_ofs >= n_roles)
    bad_layout(path, "fmt_ofs (" + std::to_string(fmt_ofs) + ") がブロックの外です");
  if (roles[static_cast<size_t>(fmt_ofs)] != 'F')
    bad_layout(path, "roles の fmt_ofs の文字が F ではありません");
  const int64_t frame_bytes = need_int(need(lay, "frame_bytes", path), "frame_bytes", path);
  // stream_movie takes its block size from the length of `roles`, so the declared size has to
  // agree with it.
  if (frame_bytes != n_roles)
    bad_layout(path, "roles の長さ " + std::to_string(n_roles) + " が frame_bytes " +
                         std::to_string(frame_bytes) + " と違います");

  bl.frame_bytes = roles.size();
  bl.sig_ofs = static_cast<size_t>(sig_ofs);
  bl.fmt_ofs = static_cast<size_t>(fmt_ofs);
  bl.fmt = static_cast<uint8_t>(fmt_byte);
  // Each list ends up in ascending order, and the i-th byte of a stream goes to the i-th entry.
  // Roles "WLWT" would give sound positions 0, 2, 3 and palette position 1. Letters without a case
  // get no list, so stream_movie leaves their bytes zero unless the signature or format byte goes
  // there.
  for (size_t o = 0; o < roles.size(); ++o) {
    switch (roles[o]) {
      case 'W':
      case 'T': bl.pcm_pos.push_back(o); break;
      case 'L': bl.pal_pos.push_back(o); break;
      case 'P': bl.pidx_pos.push_back(o); break;
      case 'I': bl.img_pos.push_back(o); break;
      case 'N': bl.n_pos.push_back(o); break;
      default: break;
    }
  }
  const auto count_rule = [&](const char* what, size_t got, size_t want) {
    if (got != want)
      bad_layout(path, std::string("roles の ") + what + " の数 " + std::to_string(got) + " が " +
                           std::to_string(want) + " ではありません");
  };
  if (k.fixed_counts) {
    count_rule("I", bl.img_pos.size(), bl.pixels);
    count_rule("L", bl.pal_pos.size(), 192);
    count_rule("N", bl.n_pos.size(), 2);
    // Only the presence of `len_min` is demanded; its value is not used here.
    need(lay, "len_min", path);
    const int64_t len_max = need_int(need(lay, "len_max", path), "len_max", path);
    need(lay, "block_samples", path);
    if (len_max < 0 || static_cast<uint64_t>(len_max) != bl.pcm_pos.size())
      bad_layout(path, "roles の W と T の数 " + std::to_string(bl.pcm_pos.size()) +
                           " が len_max " + std::to_string(len_max) + " と違います");
  }
  // Each P slot goes with three L slots, so 64 P slots call for exactly 192 L slots.
  if (k.change_slots) {
    const int64_t ne = need_int(need(lay, "pal_entries", path), "pal_entries", path);
    if (ne < 0 || static_cast<uint64_t>(ne) != bl.pidx_pos.size())
      bad_layout(path, "roles の P の数 " + std::to_string(bl.pidx_pos.size()) +
                           " が pal_entries " + std::to_string(ne) + " と違います");
    count_rule("L", bl.pal_pos.size(), 3 * bl.pidx_pos.size());
  }
  bl.block_samples = check_block_samples(k, lay, path);
  // fill_sound indexes the first two N positions without a test, so this has to hold for every
  // kind, not just those with fixed counts.
  if (bl.n_pos.size() < 2)
    bad_layout(path, "roles の N が " + std::to_string(bl.n_pos.size()) + " 個しかありません (2 個必要です)");

  const auto W = static_cast<unsigned>(bl.W), H = static_cast<unsigned>(bl.H);
  // Width and height go low byte first: a width of 320 is stored as 64, 1. The casts lose nothing,
  // as the ranges were checked above.
  bl.sig = {static_cast<uint8_t>(k.magic[0]), static_cast<uint8_t>(k.magic[1]), bl.fmt,
            static_cast<uint8_t>(version),   static_cast<uint8_t>(W & 255),
            static_cast<uint8_t>(W >> 8),    static_cast<uint8_t>(H & 255),
            static_cast<uint8_t>(H >> 8)};
}

// The order matters: the shape must be known before the block checks, which look up `fmt` by
// shape. Nothing is written yet, so a refusal here leaves the output untouched.
BlockLayout prepare(const PackerKind& k, const std::string& layout_path, const std::string& out,
                    const std::optional<std::string>& aspect, const std::string& frames_dir) {
  const auto lay = load_layout(k, layout_path);
  check_out_ext(k, out);
  BlockLayout bl = choose_shape(k, lay, layout_path, aspect, frames_dir);
  check_block_layout(k, lay, bl);
  return bl;
}

namespace {

// Reads a quantised frame into `buf`: all of it when it is at most `want` bytes long, else
// `want` + 1 bytes, which is enough to tell that it is too long. Returns the message of a
// failure, empty when the read went well.
std::string read_frame(const std::string& path, size_t want, std::string& buf) {
  // The extra byte reveals a file that is too long without reading all of it: for `want` = 1000, a
  // larger file gives 1001 bytes.
  buf.resize(want + 1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": 読めません (" + std::strerror(errno) + ")";
  size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the buffer is full
  // or the file ends.
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, &buf[got], buf.size() - got);
    // A signal that interrupts the call is no failure; the same read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Closing the file can change errno, so the cause of the failure is kept first.
      const int err = errno;
      ::close(fd);
      return path + ": 読めません (" + std::strerror(err) + ")";
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // Cut to what was really read. A short file is no error here; callers must compare the size with
  // `want`.
  buf.resize(got);
  return "";
}

}  // namespace

// Every frame is checked before stream_movie opens the output, so a bad last frame is found early.
// The returned list is the one to hand to stream_movie, in the same order.
paths::FileList check_frames(
    const PackerKind& k, const std::string& dir, size_t want,
    const std::function<std::string(const std::string&, size_t)>& size_msg,
    const std::function<void(const std::string&, const std::string&)>& check) {
  paths::FileList files(dir, paths::numbered_names(dir, "", ".bin"));
  auto& names = files.names;
  // Names that begin with a dot are dropped for kinds without `hidden_frames`. This comes before
  // the empty test, so a folder with nothing else counts as having no frames.
  if (!k.hidden_frames)
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n[0] == '.'; }),
                names.end());
  if (names.empty()) fatal("フレームがありません");
  std::string data;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string f = files.path(i);
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) fatal(f + ": 読めません (" + std::strerror(errno) + ")");
    if (static_cast<uint64_t>(st.st_size) != want) fatal(size_msg(f, static_cast<size_t>(st.st_size)));
    if (check) {
      const std::string err = read_frame(f, want, data);
      if (!err.empty()) fatal(err);
      // The file may have changed between the stat and the read, so the size is tested again and
      // `check` always gets exactly `want` bytes.
      if (data.size() != want) fatal(size_msg(f, data.size()));
      check(f, data);
    } else {
      // Without a look at the bytes, at least make sure that the file opens for reading.
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fatal(f + ": 読めません (" + std::strerror(errno) + ")");
      ::close(fd);
    }
  }
  return files;
}

Sound sound_stream(int64_t lead, const std::optional<std::string>& wav) {
  Sound s;
  s.lead = lead;
  // An empty path counts as no sound. Opening the file here also checks its format, before any
  // block is made.
  if (wav && !wav->empty()) s.wav = packwav::open_wav_u8(*wav);
  return s;
}

// Taking the difference of two truncated positions stops rounding errors from adding up: the first
// b blocks hold trunc(b * S) samples in total. With S = 654.5, block 0 gets 654 samples and block
// 1 gets 1309 - 654 = 655.
size_t block_sample_count(double S, size_t b) {
  const double b0 = static_cast<double>(b);
  return static_cast<size_t>(std::trunc((b0 + 1) * S) - std::trunc(b0 * S));
}

// `apos` is the position of the block's first sample in the whole sound and `n` the block's share.
// With `n` = 0 the sound slots are left as they are and only the count is written.
void fill_sound(const BlockLayout& bl, uint8_t* blk, Sound& snd, int64_t apos, size_t n) {
  if (n > 0) {
    const int64_t left = snd.size() - apos;
    // `apos` can lie beyond the end of the sound when the video is longer; the sign is tested
    // before the cast, since a negative remainder would turn into a huge count.
    const size_t taken = left <= 0 ? 0 : std::min(n, static_cast<size_t>(left));
    // Only the samples that find a slot are read; the rest of the block's share is dropped.
    std::vector<uint8_t> slice(std::min(taken, bl.pcm_pos.size()));
    if (!slice.empty()) snd.read(apos, slice.size(), slice.data());
    // 128 is the silent level of unsigned 8-bit sound and fills a block that has no samples left.
    // Otherwise the slots after the last sample repeat it, which avoids a jump in level within the
    // block.
    uint8_t last = 128;
    for (size_t i = 0; i < bl.pcm_pos.size(); ++i) {
      if (i < slice.size()) last = slice[i];
      blk[bl.pcm_pos[i]] = last;
    }
  }
  // The count goes low byte first: 654 is stored as 142, 2. It is the block's full share, not the
  // number of samples placed, so that the timing follows the video.
  blk[bl.n_pos[0]] = static_cast<uint8_t>(n & 255);
  blk[bl.n_pos[1]] = static_cast<uint8_t>((n >> 8) & 255);
}

// Each copy stops at the shorter of data and slots, so surplus bytes are dropped and surplus slots
// keep their value. The block is not cleared here; the caller must do that first. `picture` may be
// null when `picture_len` is 0.
void assemble_block(const BlockLayout& bl, uint8_t* blk, Sound& snd, int64_t apos, size_t n,
                    const std::string& lbytes, const std::string& pbytes, const uint8_t* picture,
                    size_t picture_len) {
  fill_sound(bl, blk, snd, apos, n);
  for (size_t i = 0; i < lbytes.size() && i < bl.pal_pos.size(); ++i)
    blk[bl.pal_pos[i]] = static_cast<uint8_t>(lbytes[i]);
  for (size_t i = 0; i < pbytes.size() && i < bl.pidx_pos.size(); ++i)
    blk[bl.pidx_pos[i]] = static_cast<uint8_t>(pbytes[i]);
  const size_t npic = std::min(picture_len, bl.img_pos.size());
  for (size_t i = 0; i < npic; ++i) blk[bl.img_pos[i]] = picture[i];
  std::copy(bl.sig.begin(), bl.sig.end(), blk + bl.sig_ofs);
  blk[bl.fmt_ofs] = bl.fmt;
}

size_t stream_movie(const BlockLayout& bl, const std::string& out,
                    const paths::FileList& files, size_t want, Sound& snd,
                    const std::function<void(size_t, const std::string*, std::string&,
                                             std::string&)>& palette_of) {
  // One closing block follows the frames, so 100 frames make 101 blocks.
  const size_t nb = files.size() + 1;
  size_t total;
  // Tested before the output is opened, so a size that does not fit creates no file.
  if (__builtin_mul_overflow(nb, bl.frame_bytes, &total)) fatal("出力ファイルが大きすぎます");
  convlib::OutFile mf = convlib::open_out(out);
  std::vector<uint8_t> blk(bl.frame_bytes);
  std::string cur, prev, lbytes, pbytes;
  int64_t apos = 0;
  for (size_t b = 0; b < nb; ++b) {
    // The buffer is reused, and slots that get no data this time would otherwise keep bytes of the
    // previous block.
    std::fill(blk.begin(), blk.end(), 0);
    if (b < files.size()) {
      // The file passed check_frames; it must still read as `want` bytes.
      const std::string path = files.path(b);
      const std::string err = read_frame(path, want, cur);
      if (!err.empty()) fatal(err);
      if (cur.size() != want)
        fatal(path + ": 読んでいる間に大きさが変わりました (" + std::to_string(cur.size()) + " バイト)");
    }
    const size_t n = block_sample_count(bl.block_samples, b);
    // The callback gets the previous frame's bytes, or null for the first block; in the closing
    // block that is the last frame. `lbytes` and `pbytes` are not cleared between calls, so
    // anything it leaves unchanged is written again.
    palette_of(b, b == 0 ? nullptr : &prev, lbytes, pbytes);
    const uint8_t* pic = b < files.size() ? reinterpret_cast<const uint8_t*>(cur.data()) : nullptr;
    // The closing block's picture is all zero bytes, which the block already holds.
    assemble_block(bl, blk.data(), snd, apos, n, lbytes, pbytes, pic, pic ? bl.pixels : 0);
    convlib::write_out(mf, blk.data(), blk.size());
    // Advances by the full share even when samples were dropped or the sound has ended, so `apos`
    // is trunc(b * S) at the start of block b and sound and picture stay in step.
    apos += static_cast<int64_t>(n);
    // Makes the frame just written the previous one without copying it; the older buffer is
    // refilled by the next read_frame.
    std::swap(cur, prev);
  }
  // Reached only when every block has been written; a frame that fails midway ends the run before
  // the commit.
  convlib::commit_out(mf);
  return total;
}

// `nf` counts the real frames without the closing block, which is added for the block count but
// left out of the video length. Any shape other than "A" is shown as 16:9, and the sector count is
// rounded down.
void print_summary(const BlockLayout& bl, const std::string& out, size_t nf, size_t file_size,
                   size_t audio_samples, const std::vector<std::string>& extra) {
  const double S = bl.block_samples;
  std::cout << out << ": " << (bl.shape == "A" ? "4:3" : "16:9") << " " << bl.W << "x" << bl.H
            << ", " << nf << " frames + 1, " << nf + 1 << " blocks x " << bl.frame_bytes
            << " bytes = " << file_size << " bytes (" << file_size / 512 << " sectors)\n";
  std::cout << "  audio: " << audio_samples << " samples ("
            << fixed(static_cast<double>(audio_samples) / convlib::FS, 1) << "s), video "
            << fixed(static_cast<double>(nf) * S / convlib::PCM_HZ, 1) << "s ("
            << fixed(convlib::PCM_HZ / S, 4) << " fps)\n";
  for (const auto& line : extra) std::cout << line << "\n";
  std::cout << "  ※ SD カード上で連続したクラスタに置く必要があります (フォーマット直後にコピー等)\n";
  std::cout.flush();
}

}  // namespace paletted
