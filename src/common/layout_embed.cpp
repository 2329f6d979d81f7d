#include "common/layout_embed.h"

#include <cstdio>
#include <map>

#include "common/fatal.h"
#include "common/paths.h"

namespace layout_embed {

namespace {

using ordered_json = nlohmann::ordered_json;

// What decides where the sound slots of a built-in layout fall.
struct WalkConstants {
  std::string payload;       // non-sound letters in block order, up to the last `I`
  size_t palette_len;        // letters before the first `I`
  int palette_end_pause;     // units added after the last palette letter
  int slow_first, slow_last; // slot numbers whose slot costs 60 units instead of 20
  std::map<int, int> pauses; // units added after particular slots
  std::vector<int> phases;   // per sector: due-time offset of its slots
  int len_max;               // sound slots per block
};

constexpr int SECTOR = 512;
constexpr int FRAME_BYTES = 15360;
constexpr int PIXELS = 13392;
constexpr int SIG_BYTES_END = 15356;  // last `X`; `F` and two `N` follow

int cost(char letter) { return letter == 'P' ? 40 : 18; }

// Fills the block sector by sector: a byte is a sound slot when it is the first or last of its
// sector, or when the middle of the next payload byte would not come before the slot's due time.
std::string walk(const WalkConstants& k) {
  std::string roles;
  roles.reserve(FRAME_BYTES);
  size_t p = 0;  // next payload letter
  int n = 0;     // slot number within the block
  for (size_t s = 0; p < k.payload.size(); ++s) {
    if (s >= k.phases.size()) fatal("layout_embed: セクタの位相が足りません");
    const long phase2 = 2L * k.phases[s];
    long t = 0;
    long j = 0;
    for (int o = 0; o < SECTOR && p < k.payload.size(); ++o) {
      const int c = cost(k.payload[p]);
      if (o == 0 || o == SECTOR - 1 || 2 * t + c >= 456 * j + phase2) {
        roles += 'W';
        t += (n >= k.slow_first && n <= k.slow_last) ? 60 : 20;
        auto pause = k.pauses.find(n);
        if (pause != k.pauses.end()) t += pause->second;
        ++j;
        ++n;
      } else {
        roles += k.payload[p];
        t += c;
        if (p + 1 == k.palette_len) t += k.palette_end_pause;
        ++p;
      }
    }
  }
  roles.append(static_cast<size_t>(k.len_max - n), 'T');
  roles.append(static_cast<size_t>(SIG_BYTES_END + 1) - roles.size(), 'X');
  roles += "FNN";
  return roles;
}

WalkConstants qx9_walk() {
  WalkConstants k;
  k.payload = std::string(192, 'L') + std::string(PIXELS, 'I');
  k.palette_len = 192;
  k.palette_end_pause = 66;
  k.slow_first = 741;
  k.slow_last = 785;
  k.pauses = {{785, 20}};
  k.phases = {-8,  -8,  -18, -8,  -18, -10, -20, -10, -20, -12, -2,  -12, -4, -24, -16,
              -6,  -16, -8,  -58, -20, -10, -20, -12, -2,  -12, -4,  -14, -4, -14};
  k.len_max = 1311;
  return k;
}

WalkConstants qx6_walk() {
  WalkConstants k;
  for (int i = 0; i < 80; ++i) k.payload += "PLLL";
  k.palette_len = k.payload.size();
  k.payload += std::string(PIXELS, 'I');
  k.palette_end_pause = 104;
  k.slow_first = 757;
  k.slow_last = 801;
  k.pauses = {{530, 12}, {801, 20}};
  k.phases = {-8,  -16, -8,  -18, -8,  -18, -10, -20, -10, -20, -12, -2,  -12, -14, -6,
              -16, -6,  -16, -44, -10, -20, -10, -20, -12, -2,  -12, -4,  -14, -4,  -14};
  k.len_max = 1311;
  return k;
}

ordered_json geom() {
  ordered_json g = ordered_json::object();
  g["A"] = {124, 108, 66, 52};
  g["B"] = {144, 93, 56, 59};
  return g;
}

ordered_json build_layout(bool qx6) {
  ordered_json lay = ordered_json::object();
  lay["frame_bytes"] = FRAME_BYTES;
  lay["frame_sectors"] = 30;
  lay["pixels"] = PIXELS;
  lay["geom"] = geom();
  lay["sig_ofs"] = qx6 ? 15023 : 14895;
  lay["fmt_ofs"] = 15357;
  ordered_json fmt = ordered_json::object();
  fmt["A"] = qx6 ? 16 : 32;
  fmt["B"] = qx6 ? 17 : 33;
  lay["fmt"] = fmt;
  lay["io_extra"] = 0;
  if (qx6) lay["pal_entries"] = 80;
  lay["version"] = qx6 ? 1 : 4;
  lay["block_samples"] = 1310;
  lay["len_min"] = 1310;
  lay["len_max"] = 1311;
  lay["roles"] = walk(qx6 ? qx6_walk() : qx9_walk());
  return lay;
}

void write_text(const ordered_json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += ordered_json(it.key()).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
      out += ": ";
      write_text(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      write_text(v[i], out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

}  // namespace

const ordered_json& LAYOUTS() {
  static const ordered_json layouts = [] {
    ordered_json t = ordered_json::object();
    t["qx9"] = build_layout(false);
    t["qx6"] = build_layout(true);
    return t;
  }();
  return layouts;
}

std::string layout_text(const ordered_json& v) {
  std::string out;
  write_text(v, out);
  return out;
}

}  // namespace layout_embed

namespace convlib {

namespace {

// Levels of lists and objects that a layout file may nest; the records go three deep.
constexpr size_t MAX_DEPTH = 1000;

// The 1-based position of the first bracket that opens level `limit` + 1 outside strings, or 0.
size_t too_deep(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

// Builds the parsed value as the library's own parser does (a key given twice keeps its first
// place and takes the last value), in time that grows with the text (times the logarithm of an
// object's number of keys): the library's ordered object finds a key by comparing it with every
// key before it, so an object of many keys would take time that grows with their square. Here
// each open object keeps an index of its keys.
class LinearBuilder {
 public:
  using json = nlohmann::ordered_json;
  explicit LinearBuilder(json* root) : root_(root) {}

  bool null() { return put(nullptr), true; }
  bool boolean(bool v) { return put(v), true; }
  bool number_integer(json::number_integer_t v) { return put(v), true; }
  bool number_unsigned(json::number_unsigned_t v) { return put(v), true; }
  bool number_float(json::number_float_t v, const std::string&) { return put(v), true; }
  bool string(std::string& v) { return put(std::move(v)), true; }
  bool binary(json::binary_t& v) { return put(std::move(v)), true; }
  bool start_object(std::size_t) { return open_.push_back({put(json::value_t::object), {}}), true; }
  bool start_array(std::size_t) { return open_.push_back({put(json::value_t::array), {}}), true; }
  bool key(std::string& k) { return key_ = std::move(k), true; }
  bool end_object() { return open_.pop_back(), true; }
  bool end_array() { return open_.pop_back(), true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  struct Open {
    json* value;
    // Of an object: key to its place. A sorted index, not a hashed one: no choice of keys can
    // make its lookups slow.
    std::map<std::string, size_t> keys;
  };

  // Places `v` into the innermost open list or object (under the last key), or as the root.
  template <class V>
  json* put(V&& v) {
    if (open_.empty()) return &(*root_ = json(std::forward<V>(v)));
    Open& o = open_.back();
    if (o.value->is_array()) {
      auto& items = o.value->get_ref<json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    // The ordered object is a vector of its members; they are placed here directly.
    std::vector<json::object_t::value_type>& members = o.value->get_ref<json::object_t&>();
    const auto [at, added] = o.keys.emplace(key_, members.size());
    if (added)
      members.emplace_back(key_, json(std::forward<V>(v)));
    else
      members[at->second].second = json(std::forward<V>(v));
    return &members[at->second].second;
  }

  json* root_;
  std::vector<Open> open_;
  std::string key_;
};

}  // namespace

nlohmann::ordered_json read_layout_json(const std::string& path) {
  std::string text;
  if (paths::is_dir(path) || !paths::read_file(path, &text))
    fatal(path + ": レイアウトファイルを読めません");
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) > 127)
      fatal(path + ": レイアウトファイルに ASCII 以外の文字があります (" + std::to_string(i + 1) +
            " バイト目)");
  // The library's parser and the copies it makes take one call per level: a file nested far
  // deeper than any layout is refused before it is parsed.
  if (const size_t at = too_deep(text, MAX_DEPTH))
    fatal(path + ": レイアウトファイルの入れ子が深すぎます (" + std::to_string(MAX_DEPTH) +
          " 段まで、" + std::to_string(at) + " バイト目)");
  try {
    nlohmann::ordered_json lay;
    LinearBuilder builder(&lay);
    nlohmann::ordered_json::sax_parse(text, &builder);
    return lay;
  } catch (const nlohmann::json::parse_error& e) {
    fatal(path + ": レイアウトファイルを JSON として読めません (" + std::to_string(e.byte) +
          " バイト目付近)");
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond the range of a double (1e999999) is refused by the parser itself; its
    // text stands in quotes in the library's message.
    const std::string what = e.what();
    const size_t a = what.find('\''), b = what.rfind('\'');
    const std::string num = a < b && b != std::string::npos ? " " + what.substr(a + 1, b - a - 1) : "";
    fatal(path + ": レイアウトファイルの数" + num + " は大きすぎます");
  } catch (const nlohmann::json::exception& e) {
    fatal(path + ": レイアウトファイルを JSON として読めません (" + e.what() + ")");
  }
}

FoundLayout find_layout(const std::string& kind, const std::optional<std::string>& given,
                        const std::vector<std::string>& cands, const std::string& prog) {
  const std::string fname = kind + "_layout.json";
  if (!given) {
    const auto& all = layout_embed::LAYOUTS();
    if (all.contains(kind)) return {all[kind], std::nullopt};
    for (const auto& c : cands)
      if (paths::exists(c)) return {read_layout_json(c), c};
    fatal(fname + " が見つかりません。" + prog + " と同じフォルダに置くか、--layout で指定してください");
  }
  if (!paths::exists(*given)) fatal(fname + " が見つかりません: " + *given);
  return {read_layout_json(*given), *given};
}

std::string layout_file(const nlohmann::ordered_json& lay, const std::optional<std::string>& path,
                        const std::string& work) {
  if (path && !path->empty()) return *path;
  const std::string p = paths::join(work, "layout.json");
  if (!paths::write_file(p, layout_embed::layout_text(lay))) fatal(p + ": 書き込めません");
  return p;
}

}  // namespace convlib
