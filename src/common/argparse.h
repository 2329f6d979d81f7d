#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

/// The parsed command line of one tool: every option by its stored name (`dest`). Values absent
/// on the command line and without a default are absent here too. Each value is read once,
/// when it is stored, as text, number, integer and flag state; the readers only look it up.
class Args {
 public:
  /// True when the option has a value (given, or by default).
  bool has(const std::string& dest) const;
  /// The option's text, or absent.
  std::optional<std::string> text(const std::string& dest) const;
  /// The option's text, or "" when absent.
  std::string str(const std::string& dest) const;
  /// A number option's value, or absent.
  std::optional<double> number(const std::string& dest) const;
  /// An integer option's value, or absent.
  std::optional<long long> integer(const std::string& dest) const;
  /// A flag's state (a value whose text is "1").
  bool flag(const std::string& dest) const;
  /// Overwrites a value (converters replace `layout` after the lookup).
  void set(const std::string& dest, std::optional<std::string> value);
  /// Whether the option was given on the command line (not only by default).
  bool given(const std::string& dest) const;

 private:
  friend class ArgParser;
  /// One stored value: its text (a flag's is "1" or "0") and what that text reads as.
  struct Value {
    std::optional<std::string> text;
    std::optional<double> number;      ///< when the text is a decimal number
    std::optional<long long> integer;  ///< when the text is a decimal integer
    bool on = false;                   ///< whether the text is "1"
  };
  static Value typed(std::optional<std::string> text);
  const Value* find(const std::string& dest) const;

  std::map<std::string, Value> values_;
  std::map<std::string, bool> given_;
};

/// A small argparse-like option table: long options by unique prefix, `--opt=value`, options
/// anywhere between positionals, last value wins, negative numbers as values, `-h`/`--help`.
class ArgParser {
 public:
  enum class Kind { Text, Number, Integer, Flag };

  ArgParser(std::string prog, std::string description);

  /// A required positional argument.
  ArgParser& positional(const std::string& dest, const std::string& help = "");
  /// An option taking one value. `flags` like {"-o", "--out"}; `dest` is where it is stored.
  ArgParser& option(std::vector<std::string> flags, const std::string& dest, Kind kind,
                    std::optional<std::string> deflt, const std::string& help,
                    std::vector<std::string> choices = {}, bool required = false);
  /// An on/off switch, off by default.
  ArgParser& flag(std::vector<std::string> flags, const std::string& dest, const std::string& help);

  /// Parses `args` (without the program name). `-h` prints the help and exits 0; a malformed
  /// list prints the usage and "PROG: error: ..." on stderr and exits 2.
  Args parse(const std::vector<std::string>& args) const;
  /// `parse` that ends nothing: the values, or absent with `problem` set to the message that
  /// `parse` would give ("PROG: error: ..."), or absent with `problem` empty for `-h`.
  std::optional<Args> check(const std::vector<std::string>& args, std::string* problem) const;

  std::string format_usage() const;
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

 private:
  struct Opt {
    std::vector<std::string> flags;  // empty for a positional
    std::string dest;
    Kind kind = Kind::Text;
    std::optional<std::string> deflt;
    std::vector<std::string> choices;
    std::string help;
    bool required = false;
    bool is_help = false;
  };
  /// What `error` throws to the parse that called it.
  struct Refusal {
    std::string msg;  ///< empty for `-h` while checking
  };
  /// The parse itself; `checking` asks for no help text and no exit.
  Args parse_list(const std::vector<std::string>& args, bool checking) const;
  [[noreturn]] void error(const std::string& msg) const;
  std::string metavar(const Opt& o) const;
  std::string invocation(const Opt& o) const;
  /// The option's flags as messages name it: "-o/--out" (a positional: its dest).
  static std::string shown_name(const Opt& o);
  /// The value `v` of `o` read and checked (type, choices); a bad one ends the parse.
  Args::Value check_value(const Opt& o, const std::string& v) const;

  std::string prog_, description_;
  std::vector<Opt> opts_;
};
