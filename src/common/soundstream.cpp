/*
 * Serves sound bytes by position from a sliding window, so that a long sound need not be held
 * whole. Samples pulls pieces from its source as reads move forward and drops what lies behind
 * them; one built from a held string has everything in its window and never pulls. Stream puts
 * lead bytes of silence in front of that.
 */
#include "common/soundstream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/fatal.h"

namespace soundstream {

Samples::Samples(std::string held) : total_(held.size()), window_(std::move(held)) {}

Samples& Samples::operator=(std::string held) { return *this = Samples(std::move(held)); }

Samples::Samples(uint64_t total, Source source, std::string failure)
    : total_(total), source_(std::move(source)), failure_(std::move(failure)) {}

size_t Samples::read(uint64_t pos, size_t n, uint8_t* dst) {
  if (pos >= total_ || n == 0) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, total_ - pos));
  // Bytes before the window are gone, so reading back works only within what it still holds.
  if (pos < start_) throw std::logic_error("sound samples read out of order");
  const uint64_t end = pos + n;
  if (end > start_ + window_.size()) {
    // Everything before pos goes; then pieces are pulled until the window reaches `end`, and
    // pieces that lie wholly before pos are dropped as they come.
    const uint64_t drop = std::min<uint64_t>(pos - start_, window_.size());
    window_.erase(0, static_cast<size_t>(drop));
    start_ += drop;
    std::string piece;
    // Window 100-199, read of 10 at 250: the window is emptied, a piece of 40 is skipped (start_
    // 240), the next 40 are added and their first 10 erased, leaving 250-279.
    while (start_ + window_.size() < end) {
      if (!source_ || !source_(piece) || piece.empty()) fatal(failure_);
      const uint64_t room = total_ - (start_ + window_.size());
      if (piece.size() > room) piece.resize(static_cast<size_t>(room));
      if (window_.empty() && start_ + piece.size() <= pos) {
        start_ += piece.size();
        continue;
      }
      window_ += piece;
      if (start_ < pos) {
        window_.erase(0, static_cast<size_t>(pos - start_));
        start_ = pos;
      }
    }
  }
  std::memcpy(dst, window_.data() + (pos - start_), n);
  return n;
}

int64_t Stream::size() const {
  const auto n = static_cast<int64_t>(std::min<uint64_t>(wav.size(), INT64_MAX));
  // Tested by subtraction because lead + n could overflow.
  return lead > INT64_MAX - n ? INT64_MAX : lead + n;
}

size_t Stream::read(int64_t pos, size_t n, uint8_t* dst) {
  const int64_t all = size();
  if (pos < 0 || pos >= all) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(all - pos)));
  size_t silent = 0;
  if (pos < lead) {
    silent = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(lead - pos)));
    std::memset(dst, 128, silent);
  }
  if (silent == n) return n;
  // With lead 10, reading 5 at 8 gives 2 silent bytes, then 3 from wav position 0.
  const uint64_t from = static_cast<uint64_t>(pos) + silent - static_cast<uint64_t>(lead);
  return silent + wav.read(from, n - silent, dst + silent);
}

uint8_t Stream::at(int64_t i) {
  uint8_t v = 128;
  // Outside the stream read writes nothing and the silent 128 stays.
  read(i, 1, &v);
  return v;
}

}  // namespace soundstream
