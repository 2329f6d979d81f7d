// The qx6 command: video -> QX6 movie file for the R7316, through the quantiser and qx6pack.
// The quantiser gets 256 colours and at most `pal_entries` palette changes per frame, so every
// change fits into the block that carries it.
#include <iostream>

#include "common/argparse.h"
#include "common/convlib.h"
#include "common/numtext.h"
#include "common/palconv.h"
#include "common/runner.h"
#include "tools.h"

namespace qx6conv {

void main(const std::vector<std::string>& argv) {
  ArgParser ap(argv.at(0), "動画 → QX6SD 用 .QX6 (R7316)");
  convlib::add_common_args(ap, "QX6");
  ap.option({"--layout"}, "layout", ArgParser::Kind::Text, std::nullopt,
            "使う QX6SD.COM と同じビルドの qx6_layout.json (省略時はスクリプトと同じフォルダ、次に "
            "lay6 フォルダ)");
  ap.option({"--dither"}, "dither", ArgParser::Kind::Text, "bayer2",
            "ディザの種類 (既定 bayer2。none でディザなし)", {"none", "bayer2", "bayer4"});
  ap.option({"--dither-strength"}, "dither_strength", ArgParser::Kind::Number, "0.2",
            "ディザの強さ (既定 0.2)");
  ap.option({"--quant-args"}, "quant_args", ArgParser::Kind::Text, "",
            "quant64 への追加引数 (例: \"--min-free 8\")");
  Args a = ap.parse(std::vector<std::string>(argv.begin() + 1, argv.end()));
  convlib::check_dither_strength(a);

  // The quantiser settings of QX6, shown in the step line as they are passed.
  const auto own = [&a](const nlohmann::ordered_json& lay) {
    return std::vector<std::string>{
        "--colors", "256", "--v9990-free", "--min-free", "16", "--max-change",
        std::to_string(lay["pal_entries"].get<long long>()), "--dither", a.str("dither"),
        "--dither-strength", shortest(*a.number("dither_strength"))};
  };
  palconv::Prepared p = palconv::prepare(a, "qx6", "lay6", "qx6conv", "QX6", true, own);
  palconv::quant_step(p);

  palconv::pack_step(a, p.x, p.q, "qx6pack");
  convlib::finish_conversion(a, p.x);
}

}  // namespace qx6conv
