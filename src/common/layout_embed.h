#pragma once
// The frame layouts built into the program, and how a converter picks the layout of a run.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace layout_embed {

/// The built-in layouts "qx9" and "qx6", keys in their stored order. Their `roles` strings are
/// produced by the sector walk once, on first use.
const nlohmann::ordered_json& LAYOUTS();

/// One JSON text on one line: ASCII only (other characters as \u escapes), ", " between items,
/// ": " after keys, members in stored order, no line end.
std::string layout_text(const nlohmann::ordered_json& v);

}  // namespace layout_embed

namespace convlib {

struct FoundLayout {
  nlohmann::ordered_json lay;       ///< the frame layout record
  std::optional<std::string> path;  ///< file it was read from; absent for a built-in layout
};

/// A `given` file (which must exist), else the built-in layout of `kind`, else the first
/// existing candidate; fatal with the lookup messages otherwise.
FoundLayout find_layout(const std::string& kind, const std::optional<std::string>& given,
                        const std::vector<std::string>& cands, const std::string& prog);

/// `path` when set and not empty; otherwise writes `lay` to work/layout.json and returns that.
std::string layout_file(const nlohmann::ordered_json& lay, const std::optional<std::string>& path,
                        const std::string& work);

/// Reads an existing layout file as ASCII JSON; fatal, naming `path`, when it cannot be read,
/// holds a byte above 127 or is not JSON. The content is not tested here.
nlohmann::ordered_json read_layout_json(const std::string& path);

}  // namespace convlib
