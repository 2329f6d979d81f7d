// The qx9 command: video -> QX9 movie file for the V9990, through the quantiser and qx9pack.
#include <iostream>

#include "common/argparse.h"
#include "common/convlib.h"
#include "common/palconv.h"
#include "common/runner.h"
#include "tools.h"

namespace qx9conv {

void main(const std::vector<std::string>& argv) {
  ArgParser ap(argv.at(0), "動画 → QX9SD 用 .QX9");
  convlib::add_common_args(ap, "QX9");
  ap.option({"--layout"}, "layout", ArgParser::Kind::Text, std::nullopt,
            "使う QX9SD.COM と同じビルドの qx9_layout.json (省略時はスクリプトと同じフォルダ、次に "
            "io0 フォルダを探す)");
  ap.option({"--quant-args"}, "quant_args", ArgParser::Kind::Text, "",
            "quant64 への追加引数 (例: \"--dither bayer4\")");
  // `argv.at(0)` above throws on an empty list, so `begin() + 1` is a valid start here; with the
  // name alone the parser gets an empty list.
  Args a = ap.parse(std::vector<std::string>(argv.begin() + 1, argv.end()));

  // The layout is ignored here, unlike in qx6conv: qx9pack sends a whole 64-entry palette in each
  // block, so no limit on palette changes has to come from it.
  palconv::Prepared p = palconv::prepare(
      a, "qx9", "io0", "qx9conv", "QX9", false,
      [](const nlohmann::ordered_json&) { return std::vector<std::string>{"--v9990-free"}; });
  palconv::quant_step(p);

  // Must follow the quantiser step, whose frames are the packer's input.
  palconv::pack_step(a, p.x, p.q, "qx9pack");
  convlib::finish_conversion(a, p.x);
}

}  // namespace qx9conv
