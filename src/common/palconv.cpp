#include "common/palconv.h"

#include <iostream>

#include "common/fatal.h"
#include "common/paletted.h"
#include "common/paths.h"
#include "common/runner.h"
#include "common/shellword.h"
#include "tools.h"

namespace palconv {

namespace {

// Paths go to our own sub-tools as the converter uses them (no protocol is involved), so that
// their lines name the same files as the converter's. Only a leading '-' needs care: a value
// goes as "--opt=value", a positional gets "./" in front.
void add_path_option(std::vector<std::string>& cmd, const std::string& flag,
                     const std::string& long_flag, const std::string& path) {
  // As two items, a path such as "-x.wav" could be taken for another option; "--wav=-x.wav" keeps
  // the flag and its value in one item.
  if (!path.empty() && path[0] == '-') {
    cmd.push_back(long_flag + "=" + path);
  } else {
    cmd.push_back(flag);
    cmd.push_back(path);
  }
}

std::string positional_path(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

const paletted::PackerKind& packer_kind(const std::string& kind) {
  return kind == "qx6" ? paletted::QX6 : paletted::QX9;
}

}  // namespace

std::string here() { return paths::dirname(paths::self_exe()); }

std::string common() { return paths::normalize(paths::join(paths::join(here(), ".."), "common")); }

convlib::FoundLayout find_run_layout(Args& a, const std::string& kind, const std::string& subdir,
                                     const std::string& prog, bool need_pal) {
  const std::string file = kind + "_layout.json";
  const std::string h = here();
  convlib::FoundLayout found = convlib::find_layout(
      kind, a.text("layout"), {paths::join(h, file), paths::join(paths::join(h, subdir), file)},
      prog);
  a.set("layout", found.path);
  const std::string name = found.path ? *found.path : file;
  const auto& lay = found.lay;
  if (!lay.is_object() || !lay.contains("block_samples"))
    fatal(name + ": block_samples がありません");
  // The frame rate comes from it: the packer's own rule, and at least one sample per block.
  paletted::check_block_samples(packer_kind(kind), lay, name, true);
  if (need_pal) {
    if (!lay.contains("pal_entries")) fatal(name + ": pal_entries がありません");
    const auto& p = lay["pal_entries"];
    if (!p.is_number_integer() || p.get<long long>() < 0)
      fatal(name + ": pal_entries が 0 以上の整数ではありません");
  }
  return found;
}

double layout_fps(const nlohmann::ordered_json& lay) {
  return convlib::PCM_HZ / lay["block_samples"].get<double>();
}

std::vector<std::string> quant_args(const Args& a) {
  const std::string text = a.str("quant_args");
  auto items = shell_split(text);
  if (!items)
    fatal("--quant-args を分けられません (閉じていない引用符か、最後に \\ だけがあります): " +
          text);
  return *items;
}

std::pair<int, int> check_quant_args(const std::vector<std::string>& own,
                                     const std::vector<std::string>& extra, int W, int H) {
  convlib::Extracted x;
  x.img = "img";
  x.W = W;
  x.H = H;
  const std::vector<std::string> cmd = quant_cmd(x, "q");
  std::vector<std::string> argv = {"quant64"};
  argv.insert(argv.end(), cmd.begin() + 3, cmd.end());  // past the sub-tool prefix
  argv.insert(argv.end(), own.begin(), own.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto size = quant64::check_command(argv);
  if (!size) return {W, H};
  return {static_cast<int>(size->first), static_cast<int>(size->second)};
}

Prepared prepare(
    Args& a, const std::string& kind, const std::string& subdir, const std::string& prog,
    const std::string& ext, bool need_pal,
    const std::function<std::vector<std::string>(const nlohmann::ordered_json&)>& own_args) {
  Prepared r;
  r.lay = find_run_layout(a, kind, subdir, prog, need_pal);
  r.extra = quant_args(a);
  const std::vector<std::string> own = own_args(r.lay.lay);
  // The packer's layout checks for the shape of the source, before any frame is made.
  const std::string name = r.lay.path ? *r.lay.path : kind + "_layout.json";
  // The quantiser's values of --quant-args too: its frames are the packer's.
  const auto check_shape = [&](const std::string& asp, int W, int H) {
    const auto [qw, qh] = check_quant_args(own, r.extra, W, H);
    paletted::check_layout_for(packer_kind(kind), r.lay.lay, name, asp, qw, qh);
  };
  // The quantiser needs only the frames: it takes them as the frame pass writes them, and goes on
  // beside the sound pass.
  r.quant_line = "[3/4] 減色 (quant64";
  for (const std::string& item : own) r.quant_line += " " + item;
  r.quant_line += ")";
  convlib::Extraction::FramesBeside quant;
  quant.start = [&](const convlib::Extracted& frames) {
    r.q = paths::join(frames.work, "q");
    std::vector<std::string> cmd = quant_cmd(frames, r.q);
    cmd.insert(cmd.end(), own.begin(), own.end());
    cmd.insert(cmd.end(), r.extra.begin(), r.extra.end());
    r.quant = std::make_unique<convlib::Job>(cmd, convlib::Priority::Yielding);
    return r.quant.get();
  };
  quant.line = r.quant_line;
  convlib::Extraction e(a, ext, 4, layout_fps(r.lay.lay), convlib::FS, true, check_shape, quant);
  // An exception from here on ends the run at once, the quantiser stopped, rather than
  // unwinding through the job, which would wait for the whole quantiser first.
  guarded(e.frames().out, [&] {
    r.x = e.finish(r.quant.get(), r.quant_line);  // a quantiser that fails meanwhile ends the run at once
    a.set("layout", convlib::layout_file(r.lay.lay, r.lay.path, r.x.work));
  });
  return r;
}

void quant_step(Prepared& p) {
  std::cout << p.quant_line << '\n' << std::flush;
  convlib::run_held(*p.quant);
}

std::vector<std::string> quant_cmd(const convlib::Extracted& x, const std::string& q) {
  std::vector<std::string> cmd = convlib::script(paths::join(common(), "quant64"));
  for (const std::string& s :
       {positional_path(x.img), positional_path(q), std::string("--width"),
        std::to_string(x.W), std::string("--height"),
        std::to_string(x.H)})
    cmd.push_back(s);
  return cmd;
}

void pack_step(const Args& a, const convlib::Extracted& x, const std::string& q,
               const std::string& packer) {
  std::cout << "[4/4] まとめ (" << packer << ")\n" << std::flush;
  std::vector<std::string> cmd = convlib::script(paths::join(here(), packer));
  // Reads the path that `prepare` left in `a`; the frames below come from the `frames` folder
  // inside the same `q` that the quantiser was given.
  add_path_option(cmd, "--layout", "--layout", a.str("layout"));
  add_path_option(cmd, "--frames", "--frames", paths::join(q, "frames"));
  add_path_option(cmd, "-o", "--out", x.out);
  cmd.push_back("--aspect");
  cmd.push_back(x.asp);
  if (x.wav) add_path_option(cmd, "--wav", "--wav", *x.wav);
  convlib::run(cmd);
}

}  // namespace palconv
