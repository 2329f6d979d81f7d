// Reading ffprobe's report, loudnorm's report and the border detection's report.
#include <gtest/gtest.h>

#include "common/filterlog.h"
#include "common/numtext.h"
#include "common/probe.h"

using namespace convlib;

// Every unusable text falls back to 1: a zero on either side, a missing second number, an empty
// text or one that starts with something other than a digit. Text after a complete ratio is
// ignored, so "32:27 extra" still gives 32/27. Both terms of the last case exceed 64 bits, yet
// their quotient must be exactly 2, so the terms can't pass through a machine integer.
TEST(Probe, SampleAspectRatio) {
  const std::pair<const char*, mpq_class> cases[] = {
      {"64:45", mpq_class(64, 45)}, {"2:2", 1},        {"8:9", mpq_class(8, 9)},
      {"0:1", 1},                   {"1:0", 1},        {"N/A", 1},
      {"", 1},                      {"32:27 extra", mpq_class(32, 27)},
      {"x8:9", 1},                  {"12:", 1},
      {"40000000000000000000:20000000000000000000", 2}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_sar(text), want) << text;
}

TEST(Probe, ReadsSizeSarAndDuration) {
  ProbeResult r;
  // An empty return text means success; the fields are read through the pointer afterwards.
  EXPECT_EQ(parse_probe(R"({"programs":[],"streams":[{"width":720,"height":480,
      "sample_aspect_ratio":"8:9"}],"format":{"duration":"12.500000"}})", &r), "");
  EXPECT_EQ(r.w, 720);
  EXPECT_EQ(r.h, 480);
  EXPECT_EQ(r.sar, mpq_class(8, 9));
  EXPECT_EQ(r.dur, 12.5);

  // No sample aspect ratio, no duration (or ffprobe's N/A): 1 and 0.
  for (const char* fmt : {"", R"(,"format":{})", R"(,"format":{"duration":"N/A"})",
                          R"(,"format":{"duration":""})"}) {
    ProbeResult q;
    // A value no report here contains, so the check for 0.0 proves that parse_probe writes the
    // duration even when the report has none, instead of leaving the old one.
    q.dur = 99;
    // fmt goes in after the streams array and brings its own leading comma, so the empty fmt makes
    // a report with no format object at all.
    EXPECT_EQ(parse_probe(std::string(R"({"streams":[{"width":4,"height":2}])") + fmt + "}", &q),
              "")
        << fmt;
    EXPECT_EQ(q.sar, 1);
    EXPECT_EQ(q.dur, 0.0);
  }
}

TEST(Probe, UnusableReportsAreNamed) {
  // The second member is only a part of the expected message, looked up with find, so the wording
  // around it may change. A duration of "abc" is an error, while the empty text and "N/A" in the
  // test above count as no duration.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "JSON ではありません"},
      {R"({"streams":[]})", "映像のストリームがありません"},
      {R"({"programs":[]})", "映像のストリームがありません"},
      {R"({"streams":[{"height":480}]})", "映像の大きさが分かりません"},
      {R"({"streams":[{"width":0,"height":480}]})", "映像の大きさが分かりません"},
      {R"({"streams":[{"width":4,"height":2}],"format":{"duration":"abc"}})", "duration"},
  };
  for (const auto& [text, want] : cases) {
    ProbeResult r;
    EXPECT_NE(parse_probe(text, &r).find(want), std::string::npos) << text;
  }
}

// ffmpeg turns the frames by the display matrix as it decodes them; the probe reports the size
// that comes out.
TEST(Probe, DisplayRotationGivesTheShownSize) {
  // A quarter turn swaps width and height and inverts the sample aspect ratio: 640 × 360 at 8:9
  // becomes 360 × 640 at 9:8. The direction makes no difference to the size. The angle need not be
  // exact, as -270.4 still counts as a quarter turn, but 88 does not. Half turns, slanted angles
  // and a rotation given as text leave the size alone, and an entry without a rotation doesn't
  // hide a later one.
  const struct {
    const char* side;
    long w, h;
    mpq_class sar;
  } cases[] = {
      {"", 640, 360, mpq_class(8, 9)},
      {R"(,"side_data_list":[{"rotation":90}])", 360, 640, mpq_class(9, 8)},
      {R"(,"side_data_list":[{"rotation":-90}])", 360, 640, mpq_class(9, 8)},
      {R"(,"side_data_list":[{"rotation":270}])", 360, 640, mpq_class(9, 8)},
      {R"(,"side_data_list":[{"rotation":-270.4}])", 360, 640, mpq_class(9, 8)},
      {R"(,"side_data_list":[{"rotation":180}])", 640, 360, mpq_class(8, 9)},
      {R"(,"side_data_list":[{"rotation":45}])", 640, 360, mpq_class(8, 9)},
      {R"(,"side_data_list":[{"rotation":88}])", 640, 360, mpq_class(8, 9)},
      {R"(,"side_data_list":[{"rotation":0}])", 640, 360, mpq_class(8, 9)},
      {R"(,"side_data_list":[{"side_data_type":"Stereo 3D"},{"rotation":90}])", 360, 640,
       mpq_class(9, 8)},
      {R"(,"side_data_list":[{"rotation":"90"}])", 640, 360, mpq_class(8, 9)},
  };
  for (const auto& c : cases) {
    ProbeResult r;
    // The stream object is left open after its aspect ratio so that c.side, which starts with a
    // comma, can add a member; the tail then closes the object, the array and the report.
    const std::string text = std::string(R"({"streams":[{"index":0,"width":640,"height":360,)"
                                         R"("sample_aspect_ratio":"8:9")") +
                             c.side + "}]}";
    ASSERT_EQ(parse_probe(text, &r), "") << c.side;
    EXPECT_EQ(r.w, c.w) << c.side;
    EXPECT_EQ(r.h, c.h) << c.side;
    EXPECT_EQ(r.sar, c.sar) << c.side;
  }
}

TEST(Probe, ChoosesTheVideoStreamFfmpegDecodesNeverACover) {
  // The expected index is the stream's own "index" value, not its place in the list: the row with
  // streams 3 and 4 expects 3, not 0. The flag several is true in each row with two streams, even
  // if one of them is a cover. With the default mark, 160 × 120 scores 19200 + 5000000 = 5019200,
  // which beats 320 × 180 = 57600 but loses to 3840 × 2160 = 8294400.
  const struct {
    const char* streams;
    long index;
    long w;
    bool several;
  } cases[] = {
      {R"({"index":0,"width":320,"height":180})", 0, 320, false},
      // The default mark counts 5000000 pixels: it wins over a larger stream.
      {R"({"index":0,"width":320,"height":180,"disposition":{"default":0}},
          {"index":1,"width":160,"height":120,"disposition":{"default":1}})", 1, 160, true},
      {R"({"index":0,"width":3840,"height":2160,"disposition":{"default":0}},
          {"index":1,"width":160,"height":120,"disposition":{"default":1}})", 0, 3840, true},
      // Without marks the largest; the first of equals.
      {R"({"index":1,"width":320,"height":180},{"index":2,"width":640,"height":360})", 2, 640, true},
      {R"({"index":3,"width":320,"height":180},{"index":4,"width":320,"height":180})", 3, 320, true},
      // A cover picture is never taken, however large and whatever its mark.
      {R"({"index":0,"width":1920,"height":1080,"disposition":{"default":1,"attached_pic":1}},
          {"index":1,"width":320,"height":180,"disposition":{"default":0,"attached_pic":0}})", 1,
       320, true},
  };
  for (const auto& c : cases) {
    ProbeResult r;
    // ASSERT ends the test at the first failed parse, since the fields compared below mean nothing
    // without a successful one.
    ASSERT_EQ(parse_probe(std::string(R"({"streams":[)") + c.streams + "]}", &r), "") << c.streams;
    EXPECT_EQ(r.stream, c.index) << c.streams;
    EXPECT_EQ(r.w, c.w) << c.streams;
    EXPECT_EQ(r.several, c.several) << c.streams;
  }
  // A cover on its own is an error rather than a last resort, and its message differs from the one
  // for a report without streams, so the whole text is compared.
  ProbeResult r;
  EXPECT_EQ(parse_probe(R"({"streams":[{"index":2,"width":600,"height":600,
                              "disposition":{"attached_pic":1}}]})", &r),
            "映像のストリームがありません (あるのはカバー画像だけです)");
}

// The sound of the picture's programme; then a default-marked stream; then the most channels,
// the first of equals. Only audio streams count, and the probe keeps where the chosen one ends.
TEST(Probe, ChoosesOneSoundStream) {
  const std::string video = R"({"index":0,"codec_type":"video","width":64,"height":36})";
  const struct {
    std::string streams, programs;
    long sound;
    std::optional<double> end;
  } cases[] = {
      {R"({"index":1,"codec_type":"audio","channels":2,"sample_rate":"48000",
           "start_time":"0.500000","duration":"3.000000"})", "", 1, 3.5},
      {R"({"index":1,"codec_type":"audio","channels":1,"duration":"9.0"},
          {"index":2,"codec_type":"audio","channels":6,"duration":"2.0"})", "", 2, 2.0},
      {R"({"index":1,"codec_type":"audio","channels":2,"duration":"2.0"},
          {"index":2,"codec_type":"audio","channels":2,"duration":"9.0"})", "", 1, 2.0},
      // A short default track beside a longer one with more channels: the default one.
      {R"({"index":1,"codec_type":"audio","channels":2,"duration":"3.0","disposition":{"default":1}},
          {"index":2,"codec_type":"audio","channels":6,"duration":"10.0","disposition":{"default":0}})",
       "", 1, 3.0},
      // Two programmes: the sound of the picture's one, though the other has more channels and
      // the default mark.
      {R"({"index":1,"codec_type":"audio","channels":2,"duration":"4.0"},
          {"index":2,"codec_type":"video","width":64,"height":36},
          {"index":3,"codec_type":"audio","channels":6,"duration":"5.0","disposition":{"default":1}})",
       R"([{"streams":[{"index":2},{"index":3}]},{"streams":[{"index":0},{"index":1}]}])", 1, 4.0},
      // A programme of the picture without sound: all streams count again.
      {R"({"index":1,"codec_type":"audio","channels":2,"duration":"4.0"})",
       R"([{"streams":[{"index":0}]},{"streams":[{"index":1}]}])", 1, 4.0},
      {R"({"index":1,"codec_type":"audio","channels":2,"tags":{"DURATION":"01:02:03.500000000"}})",
       "[]", 1, 3723.5},
      {R"({"index":1,"codec_type":"audio","channels":2,"duration":"N/A"})", "", 1, std::nullopt},
      // No number is nan or infinite: such a length, or an end beyond the doubles, is unknown.
      {R"({"index":1,"codec_type":"audio","tags":{"DURATION":"0:0:nan"}})", "", 1, std::nullopt},
      {R"({"index":1,"codec_type":"audio","tags":{"DURATION":"0:0:inf"}})", "", 1, std::nullopt},
      {R"({"index":1,"codec_type":"audio","tags":{"DURATION":"0:0:1e308"}})", "", 1, std::nullopt},
      {R"({"index":1,"codec_type":"audio","tags":{"DURATION":"0:0:.5"}})", "", 1, std::nullopt},
      {R"({"index":1,"codec_type":"audio","tags":{"DURATION":"0:00:07"}})", "", 1, 7.0},
      {R"({"index":1,"codec_type":"audio","duration":"nan"})", "", 1, std::nullopt},
      {R"({"index":1,"codec_type":"audio","start_time":"1e308","duration":"1e308"})", "", 1,
       std::nullopt},
      {R"({"index":1,"codec_type":"subtitle"},{"index":2,"codec_type":"data"})", "", -1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = R"({"streams":[)" + video + "," + c.streams + "]";
    if (!c.programs.empty()) text += R"(,"programs":)" + c.programs;
    ProbeResult r;
    ASSERT_EQ(parse_probe(text + "}", &r), "") << text;
    EXPECT_EQ(r.stream, 0) << text;
    EXPECT_EQ(r.sound, c.sound) << text;
    EXPECT_EQ(r.sound_end, c.end) << text;
  }
  ProbeResult r;
  // An audio stream first, with the default mark: the picture is still the video stream.
  ASSERT_EQ(parse_probe(R"({"streams":[{"index":0,"codec_type":"audio","channels":2,
      "sample_rate":"44100","disposition":{"default":1}},
      {"index":1,"codec_type":"video","width":64,"height":36}]})", &r), "");
  EXPECT_EQ(r.stream, 1);
  EXPECT_FALSE(r.several);
  EXPECT_EQ(r.sound, 0);
  EXPECT_EQ(r.sound_rate, 44100);
  EXPECT_EQ(parse_probe(R"({"streams":[{"index":0,"codec_type":"audio","channels":2}]})", &r),
            "映像のストリームがありません");
}

// Where the picture and the sound end, in source times, and where --ss counts from. No end lies
// past the container's: ffmpeg's Matroska DURATION tag is the stream's end, not its length.
TEST(Probe, KeepsWhereThePictureAndTheSoundEnd) {
  const struct {
    std::string video, audio, format;
    std::optional<double> picture_end, sound_end;
    double start;
  } cases[] = {
      {R"("start_time":"0.000000","duration":"0.040000")", R"("duration":"30.000000")",
       R"("start_time":"0.000000","duration":"30.000000")", 0.04, 30.0, 0.0},
      {R"("start_time":"1.433333","duration":"8.000000")",
       R"("start_time":"1.423311","duration":"8.011000")",
       R"("start_time":"1.423311","duration":"8.021356")", 9.433333, 9.434311, 1.423311},
      // Sound from 2 s to 4 s, as ffmpeg writes it in Matroska.
      {R"("start_time":"0.000000","tags":{"DURATION":"00:00:04.000000000"})",
       R"("start_time":"2.000000","tags":{"DURATION":"00:00:04.000000000"})",
       R"("start_time":"0.000000","duration":"4.000000")", 4.0, 4.0, 0.0},
      // Nothing known.
      {"", R"("duration":"N/A")", R"("start_time":"N/A")", std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"streams":[{"index":0,"codec_type":"video","width":64,"height":36)" +
                             (c.video.empty() ? "" : "," + c.video) +
                             R"(},{"index":1,"codec_type":"audio",)" + c.audio +
                             R"(}],"format":{)" + c.format + "}}";
    ProbeResult r;
    ASSERT_EQ(parse_probe(text, &r), "") << text;
    ASSERT_EQ(r.picture_end.has_value(), c.picture_end.has_value()) << text;
    ASSERT_EQ(r.sound_end.has_value(), c.sound_end.has_value()) << text;
    if (c.picture_end) {
      EXPECT_NEAR(*r.picture_end, *c.picture_end, 1e-9) << text;
    }
    if (c.sound_end) {
      EXPECT_NEAR(*r.sound_end, *c.sound_end, 1e-9) << text;
    }
    EXPECT_EQ(r.start, c.start) << text;
  }
}

TEST(Probe, ReadsTheColourDescription) {
  ProbeResult r;
  // ffprobe's color_space lands in matrix; the other three keep their names without the prefix.
  // The texts are passed on as ffprobe writes them, and an absent one reads as empty.
  ASSERT_EQ(parse_probe(R"({"streams":[{"index":0,"width":4,"height":2,"color_range":"tv",
      "color_space":"bt2020nc","color_transfer":"smpte2084","color_primaries":"bt2020"}]})", &r),
            "");
  EXPECT_EQ(r.transfer, "smpte2084");
  EXPECT_EQ(r.primaries, "bt2020");
  EXPECT_EQ(r.matrix, "bt2020nc");
  EXPECT_EQ(r.range, "tv");
  ProbeResult none;
  ASSERT_EQ(parse_probe(R"({"streams":[{"index":0,"width":4,"height":2}]})", &none), "");
  EXPECT_EQ(none.transfer, "");
  EXPECT_EQ(none.range, "");
}

namespace {

// ffmpeg's error text around a filter's lines: the input's description with a title (its line
// ends continued below it, as ffmpeg shows them), the stream mapping, the output's description
// with the same title, then `body`.
std::string ffmpeg_text(const std::string& title, const std::string& body) {
  std::string shown;
  for (char c : title) shown += c == '\n' ? std::string("\n                    : ") : std::string(1, c);
  const std::string meta = "  Metadata:\n    title           : " + shown + "\n";
  return "Input #0, matroska,webm, from 'in.mkv':\n" + meta +
         "  Duration: 00:00:03.00, start: 0.000000, bitrate: 40 kb/s\n"
         "Stream mapping:\n  Stream #0:0 -> #0:0 (h264 (native) -> wrapped_avframe (native))\n"
         "Press [q] to stop, [?] for help\nOutput #0, null, to 'pipe:':\n" + meta + body;
}

const std::string kReport =
    "[Parsed_loudnorm_0 @ 0x55d0c5a1c340] \n{\n"
    "\t\"input_i\" : \"-27.61\",\n\t\"input_tp\" : \"-5.00\",\n\t\"input_lra\" : \"6.30\",\n"
    "\t\"input_thresh\" : \"-38.02\",\n\t\"output_i\" : \"-16.02\",\n"
    "\t\"normalization_type\" : \"linear\",\n\t\"target_offset\" : \"0.02\"\n}\n";

// The metadata filter's report of the frames with these rectangles ("W:H:X:Y").
std::string crop_report(const std::vector<std::string>& rects) {
  std::string r;
  int frame = 2;
  for (const auto& c : rects) {
    std::string v[4];
    size_t at = 0;
    for (int k = 0; k < 4; ++k) {
      const size_t end = k < 3 ? c.find(':', at) : c.size();
      v[k] = c.substr(at, end - at);
      at = end + 1;
    }
    r += "frame:" + std::to_string(frame) + "    pts:" + std::to_string(frame * 8192) +
         "   pts_time:0." + std::to_string(frame) + "\n";
    ++frame;
    r += "lavfi.cropdetect.x1=0\nlavfi.cropdetect.x2=319\nlavfi.cropdetect.y1=30\n"
         "lavfi.cropdetect.y2=149\n";
    r += "lavfi.cropdetect.w=" + v[0] + "\nlavfi.cropdetect.h=" + v[1] + "\nlavfi.cropdetect.x=" +
         v[2] + "\nlavfi.cropdetect.y=" + v[3] + "\n";
  }
  return r;
}

}  // namespace

TEST(Loudnorm, ReadsTheFiltersOwnReport) {
  auto L = parse_loudnorm(ffmpeg_text("a song", "size=N/A time=00:00:02.00    \n" + kReport));
  ASSERT_TRUE(L);
  EXPECT_EQ(L->input_i, -27.61);
  EXPECT_EQ(L->input_tp, -5.0);
  EXPECT_EQ(L->input_lra, 6.3);
  EXPECT_EQ(L->input_thresh, -38.02);
  EXPECT_EQ(L->target_offset, 0.02);
  EXPECT_EQ(shortest(L->input_tp), "-5.0");
  EXPECT_EQ(normalization_type(kReport), "linear");

  // Bare numbers are read too; of several reports the last one counts, for the type as well.
  const std::string bare = "[Parsed_loudnorm_1 @ 0x1] \n{\n\"input_i\":-20,\n\"input_tp\":-1.5,\n"
                           "\"input_lra\":1,\n\"input_thresh\":-30,\n\"target_offset\":0.5,\n"
                           "\"normalization_type\":\"dynamic\"\n}\n";
  auto N = parse_loudnorm(bare + kReport);
  ASSERT_TRUE(N);
  EXPECT_EQ(N->input_i, -27.61);
  EXPECT_EQ(parse_loudnorm(kReport + bare)->input_tp, -1.5);
  EXPECT_EQ(normalization_type(bare + kReport), "linear");
  EXPECT_EQ(normalization_type(kReport + bare), "dynamic");
}

// Text that the source brings (a title, here) never gives a report or a type: it is not on
// the filter's own lines, however much it looks like them.
TEST(Loudnorm, TextOfTheSourceIsNeverTheReport) {
  const std::string fake =
      "[Parsed_loudnorm_0 @ 0x1] \n{\n\"input_i\" : \"-10.0\",\n\"input_tp\" : \"-1.0\",\n"
      "\"input_lra\" : \"1.0\",\n\"input_thresh\" : \"-20.0\",\n"
      "\"normalization_type\" : \"dynamic\",\n\"target_offset\" : \"0.0\"\n}";
  const std::string wordy = "\"normalization_type\" : \"" + std::string(100000, 'a');
  for (const std::string& title : {fake, wordy, std::string(100000, '{'),
                                   "{" + std::string(100000, '\b') + "}"}) {
    EXPECT_FALSE(parse_loudnorm(ffmpeg_text(title, ""))) << title.substr(0, 40);
    EXPECT_FALSE(normalization_type(ffmpeg_text(title, ""))) << title.substr(0, 40);
    auto L = parse_loudnorm(ffmpeg_text(title, kReport));
    ASSERT_TRUE(L);
    EXPECT_EQ(L->input_i, -27.61);
    EXPECT_EQ(normalization_type(ffmpeg_text(title, kReport)), "linear");
  }
}

TEST(Loudnorm, FailedMeasurementsGiveNothing) {
  const std::string head = "[Parsed_loudnorm_0 @ 0x5] \n{\n";
  const std::string five = "\"input_tp\" : \"-1\",\n\"input_lra\" : \"1\",\n"
                           "\"input_thresh\" : \"-30\",\n\"target_offset\" : \"0\"\n}\n";
  const std::string cases[] = {
      "",
      "no report at all",
      head + "\"input_i\" : \"-inf\",\n" + five,
      head + "\"input_i\" : \"nan\",\n" + five,
      head + "\"input_i\" : \"loud\",\n" + five,
      head + "\"input_i\" : true,\n" + five,
      head + five,                                          // input_i missing
      head + "\"input_i\" : \"-20\",\n{\n" + five,          // a brace inside
      "[Parsed_loudnorm_0 @ 0x5] x\n{\n\"input_i\" : \"-20\",\n" + five,  // text after the context
      "[Parsed_loudnorm_0] \n{\n\"input_i\" : \"-20\",\n" + five,         // no address
      "  [Parsed_loudnorm_0 @ 0x5] \n{\n\"input_i\" : \"-20\",\n" + five,  // not at a line start
      "[Parsed_loudnorm_0 @ 0x5] \n{\n\"input_i\" : \"-20\",\n" + five.substr(0, 60),  // cut off
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_loudnorm(text)) << text;
}

TEST(CropDetect, WindowStart) {
  struct Case {
    double dur;
    std::optional<double> ss, t;
    const char* want;
  };
  // The rows fit a start of ss plus three tenths of the length, with that share held between 0 and
  // 120. A length of 1000 would give 300 and is cut to 120; ss 10 with t 50 gives 10 + 15 = 25,
  // whatever the duration. A t of 0 counts as not given, so 100 still yields 30, and a negative t
  // adds nothing. With an unknown duration of 0 the start is ss itself.
  const Case cases[] = {
      {1000, {}, {}, "120.00"}, {100, {}, {}, "30.00"},  {100, 10.0, 50.0, "25.00"},
      {5000, 10.0, 50.0, "25.00"}, {0, {}, {}, "0.00"},  {0, 7.5, {}, "7.50"},
      {100, 0.0, 0.0, "30.00"},    {100, {}, -10.0, "0.00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fixed(crop_window_start(c.dur, c.ss, c.t), 2), c.want) << c.dur;
}

TEST(CropDetect, MostFrequentRectangleWins) {
  auto c = most_frequent_crop(crop_report({"1920:1080:0:0", "1920:800:0:140", "1920:800:0:140",
                                           "1920:1080:0:0", "1920:800:0:140"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->w, 1920);
  EXPECT_EQ(c->h, 800);
  EXPECT_EQ(c->x, 0);
  EXPECT_EQ(c->y, 140);
  // Equally frequent: the one seen first. Negative or huge numbers are no rectangle, nor is a
  // frame that lacks a key.
  EXPECT_EQ(most_frequent_crop(crop_report({"8:8:0:0", "6:6:1:1", "6:6:1:1", "8:8:0:0"}))->w, 8);
  EXPECT_EQ(most_frequent_crop(crop_report({"-318:-238:320:240", "-318:-238:320:240",
                                            "9999999999:8:0:0", "4:4:0:0"}))->w, 4);
  EXPECT_FALSE(most_frequent_crop(crop_report({"1:2:3:", "1:2:3:4 5", "1:2:3:x", ":2:3:4"})));
  EXPECT_FALSE(most_frequent_crop("frame:2 pts:1 pts_time:0.1\nlavfi.cropdetect.w=8\n"
                                  "lavfi.cropdetect.h=8\nlavfi.cropdetect.x=0\n"));
  EXPECT_FALSE(most_frequent_crop(""));
  // A frame's keys count once, the last of each.
  EXPECT_EQ(most_frequent_crop(crop_report({"8:8:0:0"}) + "lavfi.cropdetect.w=6\n")->w, 6);
}

// What stands in a filter option reaches the filter as it is: a path with the characters that
// ffmpeg's two levels of filter syntax read.
TEST(CropDetect, OptionTextEscapedForBothLevels) {
  EXPECT_EQ(filter_option_text("/tmp/qxmconv-crop-Ab09_x.y"), "/tmp/qxmconv-crop-Ab09_x.y");
  EXPECT_EQ(filter_option_text("file:a b"), "file\\\\\\:a\\\\\\ b");
  EXPECT_EQ(filter_option_text("'"), "\\\\\\'");
  ProbeResult p;
  p.w = 640;
  p.h = 480;
  EXPECT_EQ(crop_detection_filters(p, "/t/r"),
            "metadata=mode=delete,cropdetect=24:2:0:enable=eq(w\\,640)*eq(h\\,480),"
            "metadata=mode=print:file=file\\\\\\:/t/r");
}

TEST(CropDetect, FilterForTheSourcesDepthAndSize) {
  ProbeResult p;
  p.w = 640;
  p.h = 480;
  EXPECT_EQ(cropdetect_filter(p), "cropdetect=24:2:0:enable=eq(w\\,640)*eq(h\\,480)");
  p.deep = true;
  EXPECT_EQ(cropdetect_filter(p), "cropdetect=0.09411764705882353:2:0:enable=eq(w\\,640)*eq(h\\,480)");
  for (const char* f : {"yuv420p10le", "p010le", "gray16be", "rgb48le", "gbrpf32le"})
    EXPECT_TRUE(deep_samples(f)) << f;
  for (const char* f : {"yuv420p", "yuvj420p", "nv12", "rgb24", "pal8", "rgb565le", "bgr555be", ""})
    EXPECT_FALSE(deep_samples(f)) << f;
  ProbeResult r;
  ASSERT_EQ(parse_probe(R"({"streams":[{"index":0,"width":4,"height":2,"pix_fmt":"yuv420p",
      "bits_per_raw_sample":"10"}]})", &r), "");
  EXPECT_TRUE(r.deep);
  ASSERT_EQ(parse_probe(R"({"streams":[{"index":0,"width":4,"height":2,"pix_fmt":"yuv420p",
      "bits_per_raw_sample":"8"}]})", &r), "");
  EXPECT_FALSE(r.deep);
  EXPECT_EQ(r.pix_fmt, "yuv420p");
}
