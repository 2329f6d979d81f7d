// The qx6 command: video -> QX6 movie file for the R7316, through the quantiser and qx6pack.
// The quantiser gets 256 colours and at most `pal_entries` palette changes per frame, so every
// change fits into the block that carries it.
#include <iostream>

#include "common/argparse.h"
#include "common/convlib.h"
#include "common/extract.h"
#include "common/numtext.h"
#include "common/palconv.h"
#include "common/paths.h"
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

  const convlib::FoundLayout lay = palconv::find_run_layout(a, "qx6", "lay6", "qx6conv", true);
  const std::vector<std::string> extra = palconv::quant_args(a);
  const convlib::Extracted x = convlib::extract(a, "QX6", 4, palconv::layout_fps(lay.lay));
  a.set("layout", convlib::layout_file(lay.lay, lay.path, x.work));
  const std::string q = paths::join(x.work, "q");

  const std::vector<std::string> dith = {"--dither", a.str("dither"), "--dither-strength",
                                         shortest(*a.number("dither_strength"))};
  const std::vector<std::string> pal = {
      "--colors", "256", "--v9990-free", "--min-free", "16", "--max-change",
      std::to_string(lay.lay["pal_entries"].get<long long>())};
  std::vector<std::string> shown = pal;
  shown.insert(shown.end(), dith.begin(), dith.end());
  std::cout << "[3/4] 減色 (quant64";
  for (const auto& s : shown) std::cout << " " << s;
  std::cout << ")\n" << std::flush;

  std::vector<std::string> cmd = palconv::quant_cmd(x, q);
  cmd.insert(cmd.end(), shown.begin(), shown.end());
  cmd.insert(cmd.end(), extra.begin(), extra.end());
  convlib::run(cmd);

  palconv::pack_step(a, x, q, "qx6pack");
  convlib::finish_conversion(a, x);
}

}  // namespace qx6conv
