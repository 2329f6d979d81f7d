#pragma once
// The qxm command: SCREEN12 (YJK) pictures for the V9958, written by the QXM writer.
#include <cstdint>
#include <string>
#include <vector>

#include "qxm/qxmwriter.h"

namespace qxmconv {

/// SCREEN12 bytes of one frame (H rows x W columns x 3, R G B; W a multiple of 4). `mode`
/// "simple" takes Y, J, K straight from 5-bit channels; any other mode picks each pixel's Y
/// with the smallest weighted error of the decoded colour (smallest Y among equal errors).
std::vector<uint8_t> to_yjk(const uint8_t* rgb, int W, int H, const std::string& mode);

}  // namespace qxmconv
