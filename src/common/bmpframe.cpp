#include "common/bmpframe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bmpframe {

namespace {

uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes at `at`; false on an error or an early end.
bool read_at(int fd, uint8_t* buf, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the headers say: the declared size, the row order and where the pixels lie.
struct Header {
  int64_t iw = 0, ih = 0;
  bool top_down = false;
  uint64_t offset = 0;
};

// Empty when the headers describe an uncompressed 24-bit picture, else why not.
std::string parse_header(int fd, uint64_t file_size, Header* h) {
  uint8_t b[14 + 40] = {};
  if (file_size < 14 + 12 || !read_at(fd, b, 14 + 4, 0) || b[0] != 'B' || b[1] != 'M')
    return "BMP ではありません";
  h->offset = le32(b + 10);
  const uint32_t dib = le32(b + 14);
  uint32_t planes, bpp, compression = 0;
  if (dib == 12) {  // the old OS/2 header: unsigned 16-bit sizes, rows bottom-up
    if (!read_at(fd, b + 18, 8, 18)) return "ヘッダが途中で切れています";
    h->iw = le16(b + 18);
    h->ih = le16(b + 20);
    planes = le16(b + 22);
    bpp = le16(b + 24);
  } else if (dib == 40 || dib == 52 || dib == 56 || dib == 108 || dib == 124) {
    if (!read_at(fd, b + 18, 36, 18)) return "ヘッダが途中で切れています";
    h->iw = static_cast<int32_t>(le32(b + 18));
    h->ih = static_cast<int32_t>(le32(b + 22));
    planes = le16(b + 26);
    bpp = le16(b + 28);
    compression = le32(b + 30);
  } else {
    return "BMP のヘッダの形 (" + std::to_string(dib) + " バイト) が違います";
  }
  if (bpp != 24) return std::to_string(bpp) + " ビットの BMP です (24 ビットのみ)";
  if (compression != 0) return "圧縮された BMP です (24 ビット非圧縮のみ)";
  if (planes != 1) return "BMP のプレーン数が 1 ではありません";
  if (h->ih < 0) {
    h->top_down = true;
    h->ih = -h->ih;
  }
  if (h->iw <= 0 || h->ih <= 0) return "BMP の大きさが " + std::to_string(h->iw) + "x" +
                                       std::to_string(h->ih) + " です";
  if (h->offset < 14 + dib) return "画素の位置がヘッダと重なっています";
  return "";
}

}  // namespace

Read read_frame(const std::string& path, int w, int h, Fit fit, Frame* out) {
  out->iw = out->ih = 0;
  out->rgb.clear();
  out->error.clear();
  const auto bad = [&](const std::string& why) {
    out->error = path + ": 画像を読めません (" + why + ")";
    return Read::Bad;
  };
  // Not blocking: a named pipe among the frames is refused below rather than waited on.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return bad(std::strerror(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return bad(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return bad("通常のファイルではありません");
  const auto file_size = static_cast<uint64_t>(st.st_size);
  Header hd;
  if (std::string why = parse_header(f.fd, file_size, &hd); !why.empty()) return bad(why);

  // Every row is padded to a multiple of 4 bytes; the last row needs no padding.
  const uint64_t row = static_cast<uint64_t>(hd.iw) * 3, stride = (row + 3) / 4 * 4;
  const uint64_t need = stride * static_cast<uint64_t>(hd.ih - 1) + row;
  if (hd.offset > file_size || file_size - hd.offset < need)
    return bad("途中で切れています。" + std::to_string(hd.iw) + "x" + std::to_string(hd.ih) +
               " の画素に " + std::to_string(need) + " バイト必要ですが " +
               std::to_string(hd.offset > file_size ? 0 : file_size - hd.offset) +
               " バイトしかありません");
  out->iw = hd.iw;
  out->ih = hd.ih;
  if (fit == Fit::Exact ? (hd.iw != w || hd.ih != h) : (hd.iw < w || hd.ih < h))
    return Read::WrongSize;

  const int64_t top = (hd.ih - h) / 2, left = (hd.iw - w) / 2;
  const size_t line = static_cast<size_t>(w) * 3;
  out->rgb.resize(line * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    const int64_t r = top + y;  // row of the picture, counted from the top
    const uint64_t stored = hd.top_down ? static_cast<uint64_t>(r) : static_cast<uint64_t>(hd.ih - 1 - r);
    uint8_t* dst = &out->rgb[line * static_cast<size_t>(y)];
    if (!read_at(f.fd, dst, line, hd.offset + stored * stride + static_cast<uint64_t>(left) * 3)) {
      out->rgb.clear();
      return bad("途中で切れています");
    }
    for (size_t x = 0; x < line; x += 3) std::swap(dst[x], dst[x + 2]);  // B G R -> R G B
  }
  return Read::Ok;
}

}  // namespace bmpframe
