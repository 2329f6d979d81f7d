#pragma once
#include <optional>
#include <string>
#include <vector>

/// POSIX shell quoting for display: bare when only [A-Za-z0-9%+,-./:=@_], '' when empty,
/// else single quotes with each ' written as '"'"'.
std::string shell_quote(const std::string& arg);
/// The arguments quoted and joined by single blanks.
std::string shell_join(const std::vector<std::string>& args);
/// Splits text into words by POSIX shell rules (quotes, backslashes; no comments, no
/// expansion). Absent when a quote is left open or the text ends in a lone backslash.
std::optional<std::vector<std::string>> shell_split(const std::string& text);
