/*
 * Picks a filter's own lines out of ffmpeg's error text and reads loudnorm's reports from them. A
 * three-state walk takes the text once: a bare loudnorm context line arms it, "{" directly after
 * opens a report, member lines fill it and "}" stores it. The line helpers return views into the
 * caller's text, whereas a report holds copies and can outlive it. Input of another form gives an
 * absent or empty result, not an error.
 */
#include "common/filterlog.h"

namespace convlib {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One member line of a report: "name" : "value" or "name" : bare, a comma after it allowed.
std::optional<std::pair<std::string, std::string>> member(std::string_view line) {
  std::string_view s = trimmed(line);
  // One trailing comma is dropped, so `"a" : "1",` and `"a" : "1"` both give a and 1.
  if (!s.empty() && s.back() == ',') s = trimmed(s.substr(0, s.size() - 1));
  if (s.size() < 2 || s.front() != '"') return std::nullopt;
  const size_t close = s.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string name(s.substr(1, close - 1));
  s = trimmed(s.substr(close + 1));
  if (s.empty() || s.front() != ':') return std::nullopt;
  s = trimmed(s.substr(1));
  if (s.empty()) return std::nullopt;
  if (s.front() == '"') {
    // The second quote must be the last character: escapes are not interpreted, and a value with a
    // quote inside is refused.
    if (s.size() < 2 || s.back() != '"' || s.find('"', 1) != s.size() - 1) return std::nullopt;
    s = s.substr(1, s.size() - 2);
  } else if (s.find('"') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::move(name), std::string(s));
}

}  // namespace

std::optional<FilterLine> filter_line(std::string_view line, std::string_view name) {
  constexpr std::string_view head = "[Parsed_";
  // substr cuts at the end of the line, so a line shorter than the prefix compares unequal instead
  // of throwing.
  if (line.substr(0, head.size()) != head) return std::nullopt;
  size_t i = head.size();
  if (line.substr(i, name.size()) != name) return std::nullopt;
  i += name.size();
  if (i >= line.size() || line[i] != '_') return std::nullopt;
  const size_t digits = ++i;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i == digits) return std::nullopt;
  constexpr std::string_view at = " @ 0x";
  if (line.substr(i, at.size()) != at) return std::nullopt;
  i += at.size();
  const size_t hex = i;
  while (i < line.size() && is_hex(line[i])) ++i;
  if (i == hex || i >= line.size() || line[i] != ']') return std::nullopt;
  ++i;
  // "[Parsed_loudnorm_0 @ 0x5f] x" splits into the context up to "]" and the text "x". Both are
  // views, valid only as long as the text behind `line`.
  FilterLine f{line.substr(0, i), line.substr(i)};
  if (!f.text.empty()) {
    if (f.text.front() != ' ') return std::nullopt;
    f.text.remove_prefix(1);
  }
  return f;
}

std::vector<LoudnormReport> loudnorm_reports(std::string_view err_text) {
  std::vector<LoudnormReport> reports;
  enum { Outside, Header, Inside } state = Outside;
  LoudnormReport cur;
  each_line(err_text, [&](std::string_view line) {
    if (state == Header && line == "{") {
      state = Inside;
      cur.clear();
      return;
    }
    if (state == Inside) {
      if (line == "}") {
        reports.push_back(std::move(cur));
        cur.clear();
        state = Outside;
        return;
      }
      if (auto m = member(line)) {
        cur.push_back(std::move(*m));
        return;
      }
      // No return here: the same line goes on to the context test below, which also sets the next
      // state.
      cur.clear();  // not a report after all; the line may begin another one
    }
    const auto f = filter_line(line, "loudnorm");
    state = f && trimmed(f->text).empty() ? Header : Outside;
  });
  return reports;
}

std::optional<std::string> report_value(const LoudnormReport& report, std::string_view name) {
  for (const auto& [k, v] : report)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> normalization_type(const std::string& err_text) {
  const std::vector<LoudnormReport> reports = loudnorm_reports(err_text);
  if (reports.empty()) return std::nullopt;
  // Only the last report counts; if it lacks the member, earlier ones are not tried.
  std::optional<std::string> v = report_value(reports.back(), "normalization_type");
  if (!v || v->empty()) return std::nullopt;
  for (char c : *v)
    if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_')
      return std::nullopt;
  return v;
}

}  // namespace convlib
