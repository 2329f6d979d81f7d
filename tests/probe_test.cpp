// Reading ffprobe's report, loudnorm's report and cropdetect's lines.
#include <gtest/gtest.h>

#include "common/numtext.h"
#include "common/probe.h"

using namespace convlib;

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
    q.dur = 99;
    EXPECT_EQ(parse_probe(std::string(R"({"streams":[{"width":4,"height":2}])") + fmt + "}", &q),
              "")
        << fmt;
    EXPECT_EQ(q.sar, 1);
    EXPECT_EQ(q.dur, 0.0);
  }
}

TEST(Probe, UnusableReportsAreNamed) {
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
    ASSERT_EQ(parse_probe(std::string(R"({"streams":[)") + c.streams + "]}", &r), "") << c.streams;
    EXPECT_EQ(r.stream, c.index) << c.streams;
    EXPECT_EQ(r.w, c.w) << c.streams;
    EXPECT_EQ(r.several, c.several) << c.streams;
  }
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

TEST(Probe, ReadsTheColourDescription) {
  ProbeResult r;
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

TEST(Loudnorm, ReadsTheLastBracePiece) {
  const std::string report =
      "Input #0, {not this one} ...\n[Parsed_loudnorm_0 @ 0x5] \n{\n"
      "\t\"input_i\" : \"-27.61\",\n\t\"input_tp\" : \"-5.00\",\n\t\"input_lra\" : \"6.30\",\n"
      "\t\"input_thresh\" : \"-38.02\",\n\t\"output_i\" : \"-16.02\",\n"
      "\t\"normalization_type\" : \"dynamic\",\n\t\"target_offset\" : \"0.02\"\n}\n";
  auto L = parse_loudnorm(report);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->input_i, -27.61);
  EXPECT_EQ(L->input_tp, -5.0);
  EXPECT_EQ(L->input_lra, 6.3);
  EXPECT_EQ(L->input_thresh, -38.02);
  EXPECT_EQ(L->target_offset, 0.02);
  EXPECT_EQ(shortest(L->input_tp), "-5.0");

  // Numbers instead of number texts are read too.
  auto N = parse_loudnorm(R"({"input_i":-20,"input_tp":-1.5,"input_lra":1,"input_thresh":-30,
                              "target_offset":0.5})");
  ASSERT_TRUE(N);
  EXPECT_EQ(N->input_tp, -1.5);
}

TEST(Loudnorm, FailedMeasurementsGiveNothing) {
  const char* cases[] = {
      "",
      "no braces at all",
      R"({"input_i":"-inf","input_tp":"-inf","input_lra":"0.00","input_thresh":"-70.00",
          "target_offset":"inf"})",
      R"({"input_i":"nan","input_tp":"1","input_lra":"1","input_thresh":"1","target_offset":"1"})",
      R"({"input_i":"-20","input_tp":"-1","input_lra":"1","input_thresh":"-30"})",
      R"({"input_i":"loud","input_tp":"-1","input_lra":"1","input_thresh":"-30","target_offset":"0"})",
      R"({"input_i":true,"input_tp":"-1","input_lra":"1","input_thresh":"-30","target_offset":"0"})",
      "{not json}",
      // A good report followed by a later piece: only the last one counts.
      R"({"input_i":"-20","input_tp":"-1","input_lra":"1","input_thresh":"-30","target_offset":"0"} {})",
      // A nested object yields only its innermost piece.
      R"({"outer": {"input_i":"-20"}, "input_tp":"-1"})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_loudnorm(text)) << text;
}

TEST(CropDetect, WindowStart) {
  struct Case {
    double dur;
    std::optional<double> ss, t;
    const char* want;
  };
  const Case cases[] = {
      {1000, {}, {}, "120.00"}, {100, {}, {}, "30.00"},  {100, 10.0, 50.0, "25.00"},
      {5000, 10.0, 50.0, "25.00"}, {0, {}, {}, "0.00"},  {0, 7.5, {}, "7.50"},
      {100, 0.0, 0.0, "30.00"},    {100, {}, -10.0, "0.00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fixed(crop_window_start(c.dur, c.ss, c.t), 2), c.want) << c.dur;
}

TEST(CropDetect, MostFrequentRectangleWins) {
  auto c = most_frequent_crop(
      "[Parsed_cropdetect_0] x1:0 crop=1920:1080:0:0\n crop=1920:800:0:140\n"
      "crop=1920:800:0:140\ncrop=1920:1080:0:0 crop=1920:800:0:140 crop=12:34\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->w, 1920);
  EXPECT_EQ(c->h, 800);
  EXPECT_EQ(c->x, 0);
  EXPECT_EQ(c->y, 140);

  auto one = most_frequent_crop("crop=320:120:0:30");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->h, 120);
  EXPECT_FALSE(most_frequent_crop("no rectangles here, crop=1:2:3"));
  // Equally frequent: the one seen first.
  EXPECT_EQ(most_frequent_crop("crop=8:8:0:0 crop=6:6:1:1 crop=6:6:1:1 crop=8:8:0:0")->w, 8);
}
