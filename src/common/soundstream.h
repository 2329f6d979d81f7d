#pragma once
// The sound stream of a movie: a lead-in of silence, then the samples of a sound file, read
// from the file as the blocks take them, through a window of bounded size, so that the memory
// a writer needs does not grow with the length of the sound. The QXM writer and the paletted
// packers take their sound from it, each with the reader of its own WAV rules as the source.
#include <cstdint>
#include <functional>
#include <string>

namespace soundstream {

/// Gives the next samples of a sound in order: replaces `piece` with at least one of them and
/// at most a bounded number (one piece of the file). False when they cannot be read.
using Source = std::function<bool(std::string& piece)>;

/// The samples of a sound, `size()` of them, one byte each. Samples from a source are pulled as
/// a read asks for them and only the samples of the last read are kept, so a read may not go
/// back before the last one's first sample (the blocks take theirs in order).
class Samples {
 public:
  Samples() = default;
  /// Samples made in memory, held whole.
  Samples(std::string held);
  Samples& operator=(std::string held);
  /// `total` samples from `source`; a source that fails or ends early stops the run with the
  /// message `failure`.
  Samples(uint64_t total, Source source, std::string failure);
  Samples(Samples&&) = default;
  Samples& operator=(Samples&&) = default;
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;

  uint64_t size() const { return total_; }
  /// Copies samples pos, pos + 1, ... to `dst`, n of them or as many as there are from pos on;
  /// returns how many.
  size_t read(uint64_t pos, size_t n, uint8_t* dst);

 private:
  uint64_t total_ = 0;
  uint64_t start_ = 0;  // number of the first sample in window_
  std::string window_;  // the samples from start_ on that have been pulled
  Source source_;
  std::string failure_;
};

/// The stream a movie's blocks take their sound from: `lead` samples of 128 (silence), then the
/// samples of `wav`.
struct Stream {
  int64_t lead = 0;
  Samples wav;
  /// Samples in all; a lead-in near the 64-bit limit saturates instead of wrapping round.
  int64_t size() const;
  /// Copies samples pos, pos + 1, ... (pos >= 0) to `dst`, n of them or as many as there are;
  /// returns how many. The same order rule as Samples::read holds for the samples of `wav`.
  size_t read(int64_t pos, size_t n, uint8_t* dst);
  /// Sample i, 128 past the end.
  uint8_t at(int64_t i);
};

}  // namespace soundstream
