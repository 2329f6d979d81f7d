#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

void fatal(const std::string& msg) {
  std::cout.flush();
  std::fflush(stdout);
  std::cerr << msg << '\n';
  std::cerr.flush();
  std::exit(1);
}
