#pragma once
// Entry of every tool. argv[0] is the tool's own name, the rest its arguments. A normal return
// means success (status 0); errors end the process inside.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxmconv { void main(const std::vector<std::string>& argv); }
namespace qxm8conv { void main(const std::vector<std::string>& argv); }
namespace qx9conv { void main(const std::vector<std::string>& argv); }
namespace qx6conv { void main(const std::vector<std::string>& argv); }
namespace quant64 {
void main(const std::vector<std::string>& argv);
/// The quantiser's own checks of a command line like `main`'s, made without running it: fatal
/// with the quantiser's message for a malformed list or a value it refuses; else the frame size
/// it would work at (--width, --height), or absent when the list asks only for the help.
std::optional<std::pair<long long, long long>> check_command(const std::vector<std::string>& argv);
}  // namespace quant64
namespace qx9pack { void main(const std::vector<std::string>& argv); }
namespace qx6pack { void main(const std::vector<std::string>& argv); }
