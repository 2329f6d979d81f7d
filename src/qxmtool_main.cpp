/*
 * Fills closed standard streams before dispatch, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "qxmtool.h"

int main(int argc, char** argv) {
  qxmtool::open_standard_streams();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qxmtool::dispatch(args);
}
