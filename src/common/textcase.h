#pragma once
// Letter case of ASCII texts (option names, tool names, file extensions). Only the 26 ASCII
// letters change; every other byte, UTF-8 sequences included, stays as it is.
#include <string>

/// `s` with a-z turned into A-Z.
std::string ascii_upper(std::string s);
/// `s` with A-Z turned into a-z.
std::string ascii_lower(std::string s);
