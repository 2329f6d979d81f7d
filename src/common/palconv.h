#pragma once
// What the QX9 and QX6 converters share: the layout of the run, the quantiser and packer
// command lines, the extra quantiser arguments. Both converters run the same four steps.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/argparse.h"
#include "common/convlib.h"
#include "common/extract.h"
#include "common/layout_embed.h"
#include "common/runner.h"

namespace palconv {

/// Folder of the running executable (`HERE`) and the folder `common` beside it (`COMMON`).
std::string here();
std::string common();

/// The run's frame layout by `find_layout` (kind "qx9" or "qx6", candidates in `here()` and its
/// `subdir`); sets `layout` in `a` to the path it was read from. Fatal when `block_samples` is
/// missing or not a positive number, or (`need_pal`) `pal_entries` is not a whole number >= 0.
convlib::FoundLayout find_run_layout(Args& a, const std::string& kind, const std::string& subdir,
                                     const std::string& prog, bool need_pal);

/// Frame rate of the extraction: PCM_HZ / the layout's `block_samples`.
double layout_fps(const nlohmann::ordered_json& lay);

/// The `--quant-args` text split by POSIX shell rules; fatal when a quote is left open.
std::vector<std::string> quant_args(const Args& a);

/// The quantiser's own checks of the command that the run will give it for frames of W x H
/// (`own` settings, then the `--quant-args` items `extra`): fatal with its message when it would
/// refuse them; else the frame size it would make (W x H unless the items change it).
std::pair<int, int> check_quant_args(const std::vector<std::string>& own,
                                     const std::vector<std::string>& extra, int W, int H);

/// What the steps up to the quantiser leave for the rest of a run.
struct Prepared {
  convlib::FoundLayout lay;        ///< the run's frame layout
  std::vector<std::string> extra;  ///< the `--quant-args` items
  convlib::Extracted x;            ///< where the frames and the sound are
  std::string q;                   ///< the quantiser's output folder, work/q
  std::unique_ptr<convlib::Job> quant;  ///< the quantiser, started with the frame pass
  std::string quant_line;          ///< step 3's line: "[3/4] 減色 (quant64 " + its own settings + ")"
};

/// The common start of both converters: the layout (`find_run_layout`), the `--quant-args`
/// items, the extraction (steps 1 and 2 of 4, at the layout's frame rate), and the layout file
/// for the packer, whose path replaces `layout` in `a`. The quantiser (`quant_cmd`, then
/// `own_args(layout)`, then the `--quant-args` items) starts with the frame pass and takes the
/// frames as they are written, then goes on beside the sound pass; its output is held back for
/// step 3 (`quant_step`).
Prepared prepare(
    Args& a, const std::string& kind, const std::string& subdir, const std::string& prog,
    const std::string& ext, bool need_pal,
    const std::function<std::vector<std::string>(const nlohmann::ordered_json&)>& own_args);

/// Step 3: prints its line, then echoes the quantiser's command and shows its output in place;
/// fatal "失敗: " and the program when the quantiser failed.
void quant_step(Prepared& p);

/// Quantiser command up to its size arguments: the sub-tool prefix, `x.img`, `q`, "--width", W,
/// "--height", H. The paths are the converter's own; one beginning with '-' gets "./" in front.
std::vector<std::string> quant_cmd(const convlib::Extracted& x, const std::string& q);

/// Step 4: prints "[4/4] まとめ (PACKER)" and runs the packer on `q/frames` with the layout
/// file of `a`, the output, the shape and the sound when there is one (the converter's own paths;
/// one beginning with '-' goes as "--opt=path").
void pack_step(const Args& a, const convlib::Extracted& x, const std::string& q,
               const std::string& packer);

}  // namespace palconv
