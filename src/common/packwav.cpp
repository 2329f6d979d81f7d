#include "common/packwav.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/convlib.h"
#include "common/fatal.h"
#include "common/paths.h"
#include "common/riffwav.h"

namespace packwav {

namespace {

// Bytes per stored sample of an integer PCM subtype; 0 for anything else.
int pcm_width(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32: return 4;
    default: return 0;
  }
}

// Where the data of all sample frames of a RIFF WAVE file lies: `frame_bytes` bytes per frame,
// as many frames as the first "data" chunk declares (or `frames`, libsndfile's count, when that
// is more: a stream written without its final sizes declares none), fewer bytes where the file
// ends early. False when the file cannot be read or has no data chunk.
struct DataSpan {
  uint64_t at = 0, bytes = 0;
};
bool find_data(const std::string& path, uint64_t frame_bytes, uint64_t frames, DataSpan* out) {
  riffwav::DataChunk d;
  if (riffwav::find_data(path, &d) != riffwav::Found::Data) return false;
  const uint64_t n = std::max(d.declared / frame_bytes, frames);
  out->at = d.at;
  out->bytes = std::min(n * frame_bytes, d.file_size > d.at ? d.file_size - d.at : 0);
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Raw bytes read and converted at a time: whole sample frames, so that the pieces convert to
// what the data converts to as a whole (only the last piece may end inside a frame).
constexpr uint64_t PIECE_BYTES = 1 << 16;

// The data of `span` in the open file, converted to u8 mono piece by piece.
soundstream::Source data_source(std::shared_ptr<Fd> file, DataSpan span, int ch, int sw) {
  const uint64_t frame = static_cast<uint64_t>(ch) * static_cast<uint64_t>(sw);
  const uint64_t piece = std::max(frame, PIECE_BYTES / frame * frame);
  return [file, span, ch, sw, piece, raw = std::string()](std::string& out) mutable {
    raw.resize(static_cast<size_t>(std::min(span.bytes, piece)));
    size_t got = 0;
    while (got < raw.size()) {
      const ssize_t r = ::pread(file->fd, &raw[got], raw.size() - got,
                                static_cast<off_t>(span.at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    span.at += raw.size();
    span.bytes -= raw.size();
    auto u8 = pcm_to_u8(raw, ch, sw);
    if (!u8) return false;
    out = std::move(*u8);
    return true;
  };
}

}  // namespace

std::optional<std::string> pcm_to_u8(const std::string& raw, int ch, int sw) {
  std::vector<uint8_t> v;
  if (sw == 1) {
    v.assign(raw.begin(), raw.end());
  } else {
    if (raw.size() % 2) return std::nullopt;
    v.resize(raw.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) {
      const auto s = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                          (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
      v[i] = static_cast<uint8_t>(((s >> 8) + 128) & 0xFF);
    }
  }
  if (ch <= 1) return std::string(v.begin(), v.end());
  // One group per sample frame; a short last group (a file cut inside a frame) still divides by ch.
  std::string out;
  out.reserve(v.size() / static_cast<size_t>(ch) + 1);
  for (size_t i = 0; i < v.size(); i += static_cast<size_t>(ch)) {
    unsigned sum = 0;
    for (size_t c = i; c < v.size() && c < i + static_cast<size_t>(ch); ++c) sum += v[c];
    out += static_cast<char>(sum / static_cast<unsigned>(ch));
  }
  return out;
}

soundstream::Samples open_wav_u8(const std::string& path) {
  if (!paths::exists(path)) fatal(path + ": WAV ファイルがありません");
  if (paths::is_dir(path)) fatal(path + ": WAV ファイルとして読めません (フォルダです)");
  // libsndfile reads and checks the header; the data bytes are then read as they stand in the
  // file, so that a file cut inside a sample frame keeps its last, partial frame.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) fatal(path + ": WAV ファイルとして読めません (" + sf_strerror(nullptr) + ")");
  sf_close(f);
  const int type = info.format & SF_FORMAT_TYPEMASK;
  const int width = pcm_width(info.format);
  const bool riff = (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX) &&
                    (info.format & SF_FORMAT_ENDMASK) != SF_ENDIAN_BIG;
  if (!riff) fatal(path + ": RIFF WAVE ファイルではありません");
  if (width == 0) fatal(path + ": WAV のデータが整数 PCM ではありません (PCM の WAV にしてください)");
  const std::string unreadable = path + ": WAV のデータを読めません";
  DataSpan span;
  auto file = std::make_shared<Fd>();
  if (info.channels > 0) {
    if (!find_data(path, static_cast<uint64_t>(info.channels) * width,
                   static_cast<uint64_t>(std::max<sf_count_t>(info.frames, 0)), &span))
      fatal(unreadable);
    if (span.bytes > 0 && (file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
      fatal(unreadable);
  }
  if (info.samplerate != convlib::FS)
    fatal("WAV のサンプリング周波数が " + std::to_string(info.samplerate) + "Hz です (" +
          std::to_string(convlib::FS) + "Hz にしてください)");
  if (width != 1 && width != 2) fatal("WAV は 8bit または 16bit にしてください");
  if (width == 2 && span.bytes % 2)
    fatal(path + ": 16bit の WAV のデータが奇数バイトです (ファイルが途中で切れています)");
  if (span.bytes == 0) return soundstream::Samples();
  // One sample per sample frame; a last frame cut short still gives one.
  const uint64_t values = span.bytes / static_cast<uint64_t>(width);
  const auto ch = static_cast<uint64_t>(info.channels);
  return soundstream::Samples((values + ch - 1) / ch,
                              data_source(file, span, info.channels, width), unreadable);
}

std::string read_wav_u8(const std::string& path) {
  soundstream::Samples s = open_wav_u8(path);
  std::string out(static_cast<size_t>(s.size()), '\0');
  s.read(0, out.size(), reinterpret_cast<uint8_t*>(&out[0]));
  return out;
}

}  // namespace packwav
