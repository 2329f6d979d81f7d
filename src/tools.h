#pragma once
// Entry of every tool. argv[0] is the tool's own name, the rest its arguments. A normal return
// means success (status 0); errors end the process inside.
#include <string>
#include <vector>

namespace qxmconv { void main(const std::vector<std::string>& argv); }
namespace qxm8conv { void main(const std::vector<std::string>& argv); }
namespace qx9conv { void main(const std::vector<std::string>& argv); }
namespace qx6conv { void main(const std::vector<std::string>& argv); }
namespace quant64 { void main(const std::vector<std::string>& argv); }
namespace qx9pack { void main(const std::vector<std::string>& argv); }
namespace qx6pack { void main(const std::vector<std::string>& argv); }
