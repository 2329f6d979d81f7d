#pragma once
// The lines that a filter writes itself into ffmpeg's error text. That text also shows the
// source's tags, its file name and other text that the source brings; only a line that begins
// with the filter's own context ("[Parsed_NAME_N @ 0xADDR]") is the filter's. Every reader here
// goes through the text once, line by line, without recursion.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace convlib {

/// A line of a filter's own: its context "[Parsed_NAME_N @ 0xADDR]" and the text after it and
/// one blank.
struct FilterLine {
  std::string_view context, text;
};

/// Calls `fn` with each line of `text`; a line ends at '\n' or '\r' (ffmpeg ends its progress
/// line with '\r', and the next line follows it directly).
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find_first_of("\r\n", from);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(from, end - from));
    from = end + 1;
  }
}

/// `line` as a line of the filter `name`'s own, or absent.
std::optional<FilterLine> filter_line(std::string_view line, std::string_view name);

/// The members of one report of loudnorm (its JSON object), in order: name and value text.
using LoudnormReport = std::vector<std::pair<std::string, std::string>>;

/// The reports that loudnorm wrote on its own lines, in order: a line of its context with
/// nothing after it, a line "{", lines of one member each ("name" : "value" or a bare value,
/// a comma after all but the last), a line "}".
std::vector<LoudnormReport> loudnorm_reports(std::string_view err_text);

/// The value text of member `name` in `report`, or absent.
std::optional<std::string> report_value(const LoudnormReport& report, std::string_view name);

/// The normalisation type of loudnorm's last report in `err_text` ("normalization_type":
/// "dynamic"), the report that the measured values come from too; absent when there is none or
/// it is not a word (letters, digits, '_').
std::optional<std::string> normalization_type(const std::string& err_text);

}  // namespace convlib
