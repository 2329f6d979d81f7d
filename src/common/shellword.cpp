/*
 * Turns argument lists into one line of shell text and such text back into words. Joining quotes
 * each argument first, so a bare blank in the result is a separator. Splitting is one
 * left-to-right scan that gathers plain, quoted and escaped pieces into the current word until an
 * unquoted blank ends it.
 */
#include "common/shellword.h"

std::string shell_quote(const std::string& a) {
  if (a.empty()) return "''";
  bool safe = true;
  for (unsigned char c : a) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '%' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' ||
              c == '=' || c == '@' || c == '_';
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return a;
  std::string out = "'";
  for (char c : a) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_join(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + shell_quote(args[i]);
  return s;
}

std::optional<std::vector<std::string>> shell_split(const std::string& t) {
  std::vector<std::string> words;
  std::string cur;
  // Tracked apart from cur, because '' must give an empty word while a run of blanks must give
  // none.
  bool in_word = false;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      size_t j = t.find('\'', i + 1);
      if (j == std::string::npos) return std::nullopt;
      cur += t.substr(i + 1, j - i - 1);
      in_word = true;
      i = j + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < t.size()) {
        char d = t[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Before other characters the backslash stays as text: "a\b" keeps all three, while "a\$"
        // gives a$.
        if (d == '\\' && i + 1 < t.size() &&
            (t[i + 1] == '"' || t[i + 1] == '\\' || t[i + 1] == '$' || t[i + 1] == '`' ||
             t[i + 1] == '\n')) {
          if (t[i + 1] != '\n') cur += t[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= t.size()) return std::nullopt;
      // Backslash and newline both vanish without starting a word, so the line simply continues.
      if (t[i + 1] != '\n') {
        cur += t[i + 1];
        in_word = true;
      }
      i += 2;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}
