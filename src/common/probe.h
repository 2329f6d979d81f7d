#pragma once
// Looking at the source before extraction: size and aspect, loudness, burnt-in borders.
#include <gmpxx.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace convlib {

struct ProbeResult {
  long w = 0, h = 0;      ///< picture size as shown: stored size, turned by the display rotation
  mpq_class sar = 1;      ///< sample aspect ratio as shown, 1 when not reported
  double dur = 0.0;       ///< container duration in seconds, 0 when not reported
  long stream = 0;        ///< index of the video stream that every pass decodes
  bool several = false;   ///< the source has more than one video stream (cover pictures count)
  bool still = false;     ///< the container is one of ffmpeg's single-picture formats (PNG, JPEG ...)
  long sound = -1;        ///< index of the audio stream that the sound passes decode, -1: none
  long sound_rate = 0;    ///< its sample rate in Hz, 0 when not reported
  std::optional<double> sound_end;  ///< where its sound ends in the source, when reported
  std::optional<double> picture_end;  ///< where the video stream's last frame ends, when reported
                                      ///< (both ends no later than the container's end)
  double start = 0.0;     ///< the container's start time, where --ss counts from (0 when not reported)
  std::string transfer, primaries, matrix, range;  ///< colour description, "" when not reported
  std::string pix_fmt;    ///< ffmpeg's name of the decoded pixel format, "" when not reported
  bool deep = false;      ///< the samples have more than 8 bits (pix_fmt or bits_per_raw_sample)
};

/// True when ffmpeg's pixel format `name` stores samples of more than 8 bits: a name with a byte
/// order ("...le", "...be"), other than the packed 4-, 5- and 6-bit RGB formats.
bool deep_samples(const std::string& name);

/// ffprobe of the input (its streams, programmes and duration, in one call); fatal when ffprobe
/// fails or reports no usable video stream.
ProbeResult probe(const std::string& path);

/// The video stream that ffmpeg decodes when it chooses by itself, among the video streams (a
/// stream whose type is not reported counts as one) that are no cover picture (attached_pic):
/// the largest, a default-marked one counting 5000000 pixels more; the first of equals. -1 when
/// there is none.
long pick_video(const nlohmann::json& streams);

/// True when a display rotation (degrees counter-clockwise, as ffprobe reports it) makes ffmpeg
/// turn the frames by a quarter, so that width and height trade places.
bool quarter_turn(double rotation);

/// Reads ffprobe's JSON report into `r`. Returns "" on success, else what is wrong with it
/// (the caller names the file).
std::string parse_probe(const std::string& json_text, ProbeResult* r);

/// Sample aspect ratio from ffprobe's text: "N:M" with both numbers above 0 gives N/M in lowest
/// terms (text after M is ignored); anything else gives 1.
mpq_class parse_sar(const std::string& text);

/// The audio stream that the sound passes take, as a position in `streams`, or -1 when there is
/// none: among the audio streams of a programme that holds the video stream `video` (index
/// value), when there are such, else among all; a default-marked one first, then the one with
/// the most channels, the first of equals (the rule by which ffmpeg chooses by itself).
long pick_sound(const nlohmann::json& streams, const nlohmann::json& programs, long video);

/// Where a stream's sound ends, in seconds of the source: `start_time` (0 when not reported)
/// plus `duration`, else plus the Matroska tag DURATION "H:MM:SS.fraction". Absent when its
/// length is not reported.
std::optional<double> stream_end(const nlohmann::json& stream);

/// Measures loudness with ffmpeg's loudnorm and returns the second-pass filter text, or absent
/// when the measurement failed. On success `line` receives the measured line, which the caller
/// prints in its place (the measurement runs beside other passes). ffmpeg runs in the folder
/// `dir` (empty: ours), from where the paths of `src_args` are taken. `status` (when given)
/// receives ffmpeg's exit status (128 + signal when killed); an ffmpeg that cannot be started at
/// all ends the run.
std::optional<std::string> loudnorm_filter(const std::vector<std::string>& src_args, double target,
                                           std::string* line, const std::string& dir = "",
                                           int* status = nullptr,
                                           double tp = -1.0, double lra = 11.0);

/// The five values of loudnorm's report that the second pass needs.
struct Loudness {
  double input_i = 0, input_tp = 0, input_lra = 0, input_thresh = 0, target_offset = 0;
};

/// Reads the last report that loudnorm wrote on its own lines in its error text (see
/// loudnorm_reports). Absent when there is none, or a value is missing or not finite.
std::optional<Loudness> parse_loudnorm(const std::string& err_text);

struct CropRect {
  long w = 0, h = 0, x = 0, y = 0;
};

/// Runs cropdetect on a 20 s window and returns the rectangle seen most often, or absent. Only
/// frames of the probed size are looked at; the rectangles come from a report file of ours in
/// the folder for temporary files ($TMPDIR, else /tmp), never from ffmpeg's text. `pick` ("-map"
/// and the stream, or empty) names the video stream to look at. An ffmpeg that cannot be started
/// at all ends the run.
std::optional<CropRect> detect_crop(const std::string& path, const ProbeResult& p,
                                    std::optional<double> ss, std::optional<double> t,
                                    const std::vector<std::string>& pick = {});

/// The border detection's filter: "cropdetect=24:2:0" (black below 24, for samples of more than
/// 8 bits the same part of their range) and the time line that takes only frames of the
/// probed size.
std::string cropdetect_filter(const ProbeResult& p);

/// Start of the border-detection window: `ss` plus 0.3 times the selected length (`t`, else
/// `dur`), that offset held within 0 to 120 seconds.
double crop_window_start(double dur, std::optional<double> ss, std::optional<double> t);

/// The rectangle that occurs most often (the first of equally frequent ones) in the report that
/// the metadata filter printed after cropdetect: per frame a "frame:..." line, then
/// "lavfi.cropdetect.w=..." and the other keys. A frame counts when its w, h, x and y are all
/// there as numbers of at most 9 digits (none negative); absent when no frame counts.
std::optional<CropRect> most_frequent_crop(const std::string& report);

/// `s` escaped for both levels of ffmpeg's filter syntax (the option list of one filter, then
/// the chain), so that it arrives as one option value exactly as given.
std::string filter_option_text(std::string_view s);

/// The border detection's filters: the frames' own metadata dropped, `cropdetect_filter`, and
/// the metadata filter printing what cropdetect found into `report_file` (a file of ours).
std::string crop_detection_filters(const ProbeResult& p, const std::string& report_file);

}  // namespace convlib
