#pragma once
// The shared converter options, parsed as a QXM converter parses them.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/convlib.h"

inline Args conv_args(const std::vector<std::string>& argv) {
  ArgParser ap("qxmconv", "test");
  convlib::add_common_args(ap, "QXM");
  return ap.parse(argv);
}
