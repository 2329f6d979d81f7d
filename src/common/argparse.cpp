/*
 * Turns a list of arguments into stored values by means of one option table, and lays out the
 * usage and help texts from that same table. The table is filled first, in the order in which
 * usage, help and positionals will follow it; parsing then only reads it. Both public ways of
 * parsing run the same pass, which starts from the defaults, sorts each argument into option,
 * value or unknown, and checks for missing and surplus ones at the end. A problem anywhere in that
 * pass is thrown as a private exception, and the caller decides whether it ends the process or
 * becomes a message. Each value is read as text, number and integer when stored, so later lookups
 * cannot fail on its format.
 */
#include "common/argparse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/textcase.h"

namespace {

// Width of help texts, counted in characters (code points), as terminals show them.
constexpr size_t kWidth = 78;
constexpr size_t kMaxHelpPos = 24;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// 1. Padding and wrapping must use this rather than size(), or non-ASCII help would be misaligned.
size_t ulen(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Runs of blanks and line breaks count as one separator, so wrap refills a text whatever its own
// line breaks.
std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> w;
  std::istringstream is(s);
  std::string t;
  while (is >> t) w.push_back(t);
  return w;
}

// Fills words into lines of at most `width` characters.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (const auto& w : split_ws(text)) {
    // The 1 is the joining space. A word longer than `width` is never cut: it gets a line of its
    // own, which then exceeds the width.
    if (!line.empty() && ulen(line) + 1 + ulen(w) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// "-" then digits, or "-", digits, "." and at least one digit. Checked by hand: std::regex
// recurses once per character and overflows the stack on a very long argument.
bool looks_negative_number(const std::string& a) {
  const auto digits = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (a[i] < '0' || a[i] > '9') return false;
    return true;
  };
  if (a.size() < 2 || a[0] != '-') return false;
  // "-5", "-0.5" and "-.5" pass, the last because an empty range counts as digits; "-5." and
  // "-1e3" do not.
  const size_t dot = a.find('.');
  if (dot == std::string::npos) return digits(1, a.size());
  return dot + 1 < a.size() && digits(1, dot) && digits(dot + 1, a.size());
}

// Takes the whole text or nothing: blanks around the number are accepted, "12px" is not. `*out` is
// written only on success.
bool parse_double(const std::string& s, double* out) {
  const char* b = s.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(b, &end);
  if (end == b) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
  if (*end != '\0') return false;
  // Hexadecimal floats are not numbers to our users.
  if (s.find('x') != std::string::npos || s.find('X') != std::string::npos) return false;
  *out = v;
  return true;
}

// Base 10 only, so "010" is 10. "1.5" is refused because reading stops at the dot, and a number
// too large for long long is refused rather than clamped.
bool parse_int(const std::string& s, long long* out) {
  const char* b = s.c_str();
  while (*b == ' ' || *b == '\t') ++b;
  if (*b == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(b, &end, 10);
  if (end == b || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
  if (*end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

// "1" gives number 1.0, integer 1 and on; "2.5" gives a number but no integer. Text that is
// neither still gets stored, and it is check_value that refuses it where the option's kind demands
// a number. An absent text leaves every field empty.
Args::Value Args::typed(std::optional<std::string> text) {
  Value v;
  if (text) {
    double d;
    long long i;
    if (parse_double(*text, &d)) v.number = d;
    if (parse_int(*text, &i)) v.integer = i;
    v.on = *text == "1";
  }
  // Moved last, since the readings above still need the text.
  v.text = std::move(text);
  return v;
}
// Null for a name that was never stored, which the readers turn into an absent value or false. The
// pointer leads into the map.
const Args::Value* Args::find(const std::string& d) const {
  auto it = values_.find(d);
  return it == values_.end() ? nullptr : &it->second;
}

// An option with neither a value nor a default is still in the map, with absent text, so finding
// the entry is not enough.
bool Args::has(const std::string& d) const {
  const Value* v = find(d);
  return v && v->text.has_value();
}
std::optional<std::string> Args::text(const std::string& d) const {
  const Value* v = find(d);
  return v ? v->text : std::nullopt;
}
std::string Args::str(const std::string& d) const { return text(d).value_or(""); }
std::optional<double> Args::number(const std::string& d) const {
  const Value* v = find(d);
  return v ? v->number : std::nullopt;
}
std::optional<long long> Args::integer(const std::string& d) const {
  const Value* v = find(d);
  return v ? v->integer : std::nullopt;
}
bool Args::flag(const std::string& d) const {
  const Value* v = find(d);
  return v && v->on;
}
// Reads the new text again, so number, integer and flag state stay in step with it. What given()
// reports is left unchanged.
void Args::set(const std::string& d, std::optional<std::string> v) { values_[d] = typed(std::move(v)); }
bool Args::given(const std::string& d) const {
  auto it = given_.find(d);
  return it != given_.end() && it->second;
}

// The help option goes into the table first and so leads the usage line and the options section.
// `is_help` makes parse_list act on it instead of storing a value.
ArgParser::ArgParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  Opt h;
  h.flags = {"-h", "--help"};
  h.dest = "help";
  h.kind = Kind::Flag;
  h.help = "show this help message and exit";
  h.is_help = true;
  opts_.push_back(h);
}

// Having no flags is what marks a positional throughout this code. Its kind stays Text, so any
// string is accepted.
ArgParser& ArgParser::positional(const std::string& dest, const std::string& help) {
  Opt o;
  o.dest = dest;
  o.help = help;
  o.required = true;
  opts_.push_back(o);
  return *this;
}

ArgParser& ArgParser::option(std::vector<std::string> flags, const std::string& dest, Kind kind,
                             std::optional<std::string> deflt, const std::string& help,
                             std::vector<std::string> choices, bool required) {
  Opt o;
  o.flags = std::move(flags);
  o.dest = dest;
  o.kind = kind;
  o.deflt = std::move(deflt);
  o.help = help;
  o.choices = std::move(choices);
  o.required = required;
  opts_.push_back(o);
  return *this;
}

ArgParser& ArgParser::flag(std::vector<std::string> flags, const std::string& dest,
                           const std::string& help) {
  // No default is needed here: parse_list starts each flag at "0".
  return option(std::move(flags), dest, Kind::Flag, std::nullopt, help);
}

// With choices a and b this is "{a,b}"; otherwise a positional shows its dest as it is and an
// option shows it in upper case.
std::string ArgParser::metavar(const Opt& o) const {
  if (!o.choices.empty()) {
    std::string s = "{";
    for (size_t i = 0; i < o.choices.size(); ++i) s += (i ? "," : "") + o.choices[i];
    return s + "}";
  }
  return o.flags.empty() ? o.dest : ascii_upper(o.dest);
}

// The value name follows every flag, as in "-o OUT, --out OUT".
std::string ArgParser::invocation(const Opt& o) const {
  if (o.flags.empty()) return metavar(o);
  std::string s;
  for (size_t i = 0; i < o.flags.size(); ++i) {
    if (i) s += ", ";
    s += o.flags[i];
    if (o.kind != Kind::Flag) s += " " + metavar(o);
  }
  return s;
}

// Lists options before positionals, whatever their order in the table, each option by its first
// flag and in brackets unless required. A usage too long for one line is broken between parts,
// never within one.
std::string ArgParser::format_usage() const {
  const std::string prefix = "usage: ";
  std::vector<std::string> opt_parts, pos_parts;
  for (const auto& o : opts_) {
    if (o.flags.empty()) {
      pos_parts.push_back(metavar(o));
      continue;
    }
    std::string p = o.flags[0];
    if (o.kind != Kind::Flag) p += " " + metavar(o);
    opt_parts.push_back(o.required ? p : "[" + p + "]");
  }
  std::string all = prog_;
  for (const auto& p : opt_parts) all += " " + p;
  for (const auto& p : pos_parts) all += " " + p;
  if (ulen(prefix) + ulen(all) <= kWidth) return prefix + all + "\n";

  // Continuation lines start below the first option: for a program called "tool" that is 7 + 4 + 1
  // = 12 columns.
  const std::string indent(ulen(prefix) + ulen(prog_) + 1, ' ');
  auto get_lines = [&](std::vector<std::string> parts, bool first) {
    std::vector<std::string> lines, line;
    // Starts one short because each part adds its length plus one space. After "tool" the first
    // line stands at 6 + 4 + 1 = 11, the length of "usage: tool".
    size_t line_len = first ? ulen(prefix) - 1 : indent.size() - 1;
    for (const auto& part : parts) {
      if (line_len + 1 + ulen(part) > kWidth && !line.empty()) {
        std::string l = indent;
        for (size_t i = 0; i < line.size(); ++i) l += (i ? " " : "") + line[i];
        lines.push_back(l);
        line.clear();
        line_len = indent.size() - 1;
      }
      line.push_back(part);
      line_len += ulen(part) + 1;
    }
    if (!line.empty()) {
      std::string l = indent;
      for (size_t i = 0; i < line.size(); ++i) l += (i ? " " : "") + line[i];
      lines.push_back(l);
    }
    // Lines are built with the indent; the very first loses it, as "usage: " and the program name
    // take that place.
    if (first && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };
  std::vector<std::string> head = {prog_};
  head.insert(head.end(), opt_parts.begin(), opt_parts.end());
  auto lines = get_lines(head, true);
  // Wrapped separately, so in the broken form the positionals begin on a new line.
  auto more = get_lines(pos_parts, false);
  lines.insert(lines.end(), more.begin(), more.end());
  std::string s = prefix;
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s + "\n";
}

std::string ArgParser::format_help() const {
  std::string s = format_usage() + "\n";
  if (!description_.empty()) {
    for (const auto& l : wrap(description_, kWidth)) s += l + "\n";
    s += "\n";
  }
  size_t max_len = 0;
  for (const auto& o : opts_) max_len = std::max(max_len, ulen(invocation(o)) + 2);
  // Help texts start two columns after the longest entry, but at column 24 at the latest. With
  // "-h, --help" alone, max_len is 10 + 2 = 12, help_pos 14 and action_width 10. The built-in help
  // option keeps max_len at 12 or more, so the subtraction below cannot wrap around.
  const size_t help_pos = std::min(max_len + 2, kMaxHelpPos);
  const size_t action_width = help_pos - 4;
  auto section = [&](bool positional) {
    std::string out;
    for (const auto& o : opts_) {
      if (o.flags.empty() != positional) continue;
      std::string inv = invocation(o);
      std::vector<std::string> help = o.help.empty() ? std::vector<std::string>{}
                                                     : wrap(o.help, kWidth - help_pos);
      if (help.empty()) {
        out += "  " + inv + "\n";
        continue;
      }
      // Padding brings the help to help_pos: with 24, an entry of 10 characters gets 2 before it
      // and 12 after. An entry wider than action_width has its help start on the next line.
      if (ulen(inv) <= action_width) {
        out += "  " + inv + std::string(action_width - ulen(inv) + 2, ' ') + help[0] + "\n";
      } else {
        out += "  " + inv + "\n" + std::string(help_pos, ' ') + help[0] + "\n";
      }
      for (size_t i = 1; i < help.size(); ++i) out += std::string(help_pos, ' ') + help[i] + "\n";
    }
    return out;
  };
  std::string pos = section(true);
  if (!pos.empty()) s += "positional arguments:\n" + pos + "\n";
  s += "options:\n" + section(false);
  return s;
}

void ArgParser::error(const std::string& msg) const { throw Refusal{msg}; }

// Standard output is flushed first so that anything printed earlier comes before the error text.
Args ArgParser::parse(const std::vector<std::string>& args) const {
  try {
    return parse_list(args, false);
  } catch (const Refusal& r) {
    std::cout.flush();
    std::cerr << format_usage() << prog_ << ": error: " << r.msg << "\n";
    std::cerr.flush();
    std::exit(2);
  }
}

// `problem` must not be null. It is cleared first, so an empty string together with an absent
// result can only mean that help was asked for.
std::optional<Args> ArgParser::check(const std::vector<std::string>& args,
                                     std::string* problem) const {
  problem->clear();
  try {
    return parse_list(args, true);
  } catch (const Refusal& r) {
    if (!r.msg.empty()) *problem = prog_ + ": error: " + r.msg;
    return std::nullopt;
  }
}

std::string ArgParser::shown_name(const Opt& o) {
  if (o.flags.empty()) return o.dest;
  std::string name;
  for (size_t i = 0; i < o.flags.size(); ++i) name += (i ? "/" : "") + o.flags[i];
  return name;
}

// The kind is checked before the choices. Choices are compared as text, so "1.0" does not match a
// choice "1".
Args::Value ArgParser::check_value(const Opt& o, const std::string& v) const {
  Args::Value val = Args::typed(v);
  if (o.kind == Kind::Number && !val.number)
    error("argument " + shown_name(o) + ": invalid float value: '" + v + "'");
  if (o.kind == Kind::Integer && !val.integer)
    error("argument " + shown_name(o) + ": invalid int value: '" + v + "'");
  if (!o.choices.empty()) {
    bool ok = false;
    for (const auto& c : o.choices) ok = ok || c == v;
    if (!ok) {
      std::string list;
      for (size_t i = 0; i < o.choices.size(); ++i) list += (i ? ", '" : "'") + o.choices[i] + "'";
      error("argument " + shown_name(o) + ": invalid choice: '" + v + "' (choose from " + list + ")");
    }
  }
  return val;
}

Args ArgParser::parse_list(const std::vector<std::string>& args, bool checking) const {
  Args out;
  // Every dest gets an entry before the arguments are read. Defaults do not go through
  // check_value, and they leave given() false.
  for (const auto& o : opts_) {
    if (o.is_help) continue;
    out.values_[o.dest] = Args::typed(o.kind == Kind::Flag ? std::string("0") : o.deflt);
  }
  auto find_exact = [&](const std::string& f) -> const Opt* {
    for (const auto& o : opts_)
      for (const auto& g : o.flags)
        if (g == f) return &o;
    return nullptr;
  };
  // Classifies one argument: an option (with an optional explicit value) or a plain value.
  struct Hit {
    // Three outcomes: is_option false is a plain value, is_option with opt set is a known option,
    // and is_option with opt null is an unknown one.
    const Opt* opt = nullptr;
    bool is_option = false;
    std::optional<std::string> explicit_value;
  };
  // The order matters. An exact flag wins before prefixes are tried, so "--color" is usable beside
  // "--colors". Known options are also tried before the negative number test.
  auto classify = [&](const std::string& a) -> Hit {
    Hit h;
    // A lone "-" is a plain value.
    if (a.size() < 2 || a[0] != '-') return h;
    if (const Opt* o = find_exact(a)) return {o, true, std::nullopt};
    // Split at the first "=", so "--opt=a=b" gives "a=b" and "--opt=" gives an empty but present
    // value.
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      if (const Opt* o = find_exact(a.substr(0, eq))) return {o, true, a.substr(eq + 1)};
    }
    if (a.rfind("--", 0) == 0) {
      std::string name = eq == std::string::npos ? a : a.substr(0, eq);
      std::vector<std::pair<const Opt*, std::string>> matches;
      for (const auto& o : opts_)
        for (const auto& g : o.flags)
          if (g.rfind("--", 0) == 0 && g.rfind(name, 0) == 0) matches.push_back({&o, g});
      // With --width and --widen in the table, "--wid" stops the parse here, while "--widt" leaves
      // one match.
      if (matches.size() > 1) {
        std::string list;
        for (size_t i = 0; i < matches.size(); ++i) list += (i ? ", " : "") + matches[i].second;
        error("ambiguous option: " + name + " could match " + list);
      }
      if (matches.size() == 1) {
        std::optional<std::string> ev;
        if (eq != std::string::npos) ev = a.substr(eq + 1);
        return {matches[0].first, true, ev};
      }
    } else if (a[1] != '-') {
      // The attached short form: "-ofile" is -o with "file". Switches cannot be joined this way;
      // such an argument goes on to the tests below.
      if (const Opt* o = find_exact(a.substr(0, 2))) {
        if (o->kind != Kind::Flag) return {o, true, a.substr(2)};
      }
    }
    if (looks_negative_number(a)) return h;
    // An argument with a space that matched no option, such as a title starting with "-", is taken
    // as a value.
    if (a.find(' ') != std::string::npos) return h;
    h.is_option = true;  // an option this tool does not have
    return h;
  };

  std::vector<std::string> positionals, unknown;
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" is dropped; everything after it is positional, even a second "--".
    if (!only_positional && a == "--") {
      only_positional = true;
      continue;
    }
    Hit h = only_positional ? Hit{} : classify(a);
    if (!h.is_option) {
      positionals.push_back(a);
      continue;
    }
    if (!h.opt) {
      // Collected rather than refused at once, so a single message can name them all, and missing
      // arguments are reported first.
      unknown.push_back(a);
      continue;
    }
    const Opt& o = *h.opt;
    const std::string name = shown_name(o);
    if (o.is_help) {
      // Help takes effect where it stands: a bad argument before it is still refused, those after
      // it are not looked at.
      if (checking) throw Refusal{""};
      std::cout << format_help();
      std::cout.flush();
      std::exit(0);
    }
    if (o.kind == Kind::Flag) {
      if (h.explicit_value) error("argument " + name + ": ignored explicit argument '" + *h.explicit_value + "'");
      out.values_[o.dest] = Args::typed(std::string("1"));
      out.given_[o.dest] = true;
      continue;
    }
    std::string v;
    if (h.explicit_value) {
      v = *h.explicit_value;
    } else {
      // Looks ahead so that a forgotten value does not swallow the next option. "-3" passes as a
      // value, "--" never does. A value that looks like an option has to be attached, as in
      // "--opt=-x".
      if (i + 1 >= args.size() || (args[i + 1] != "--" && classify(args[i + 1]).is_option) ||
          args[i + 1] == "--")
        error("argument " + name + ": expected one argument");
      v = args[++i];
    }
    // A repeated option overwrites its earlier value, but each occurrence is checked.
    out.values_[o.dest] = check_value(o, v);
    out.given_[o.dest] = true;
  }

  // Positionals are filled in table order once the options have been taken out, so options may
  // stand between them.
  size_t next = 0;
  std::vector<std::string> missing;
  for (const auto& o : opts_) {
    if (!o.flags.empty()) continue;
    if (next < positionals.size()) {
      out.values_[o.dest] = check_value(o, positionals[next++]);
      out.given_[o.dest] = true;
    }
  }
  for (const auto& o : opts_) {
    // Only the command line satisfies a required option; a default does not.
    if (!o.required || out.given(o.dest)) continue;
    missing.push_back(o.flags.empty() ? metavar(o) : shown_name(o));
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    error("the following arguments are required: " + list);
  }
  // Values left over after the last positional join the unknown options, after them in the message
  // whatever their place on the command line.
  for (; next < positionals.size(); ++next) unknown.push_back(positionals[next]);
  if (!unknown.empty()) {
    std::string list;
    for (size_t i = 0; i < unknown.size(); ++i) list += (i ? " " : "") + unknown[i];
    error("unrecognized arguments: " + list);
  }
  return out;
}
