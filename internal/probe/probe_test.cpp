/*
 * Tests parseOutput on fixed JSON documents and Probe on clips that ffmpeg generates in a fresh
 * temporary folder. The parseOutput tests check which fields are read, the zero fallbacks for
 * unusable duration and size text, the first-named-stream rule, and the "probe: parse json: "
 * prefix on malformed input. The Clips fixture makes a new folder before each test and removes it
 * afterwards; its tests need ffmpeg and ffprobe on the search path. Failure tests cover a
 * non-media file, a file name full of shell text, a search path without ffprobe, and a probe stuck
 * on a FIFO that cancellation or a deadline ends.
 */
#include "internal/probe/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace selvarinth::probe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected values for one case; members left out default to zero or empty, which is also what
// parseOutput yields for a missing or unusable property.
struct Want {
  double duration = 0;
  std::int64_t size = 0, width = 0, height = 0;
  std::string video, audio;
};

TEST(ParseOutput, ReadsTheProperties) {
  struct Case {
    std::string name, json;
    Want want;
  };
  // Worked edges: "9223372036854775808" is one past the largest int64, so Size falls back to 0;
  // "+1e2" shows duration accepts a sign and an exponent (100); "+-1" shows a second sign zeroes
  // both; the "null document" case expects every default.
  const Case cases[] = {
      {"video and audio",
       R"({"streams":[{"index":0,"codec_name":"h264","codec_type":"video","width":64,"height":48},
                      {"index":1,"codec_name":"aac","codec_type":"audio","sample_rate":"44100"}],
           "format":{"filename":"x.mp4","duration":"1.000000","size":"12345","bit_rate":"98760"}})",
       {1.0, 12345, 64, 48, "h264", "aac"}},
      {"missing duration", R"({"format":{"size":"77"},"streams":[]})", {0, 77, 0, 0, "", ""}},
      {"duration not a number", R"({"format":{"duration":"N/A","size":"5"}})", {0, 5, 0, 0, "", ""}},
      {"size not an integer", R"({"format":{"duration":"2.5","size":"12abc"}})", {2.5, 0, 0, 0, "", ""}},
      {"size out of range", R"({"format":{"size":"9223372036854775808"}})", {0, 0, 0, 0, "", ""}},
      {"signed and exponent forms", R"({"format":{"duration":"+1e2","size":"+42"}})", {100, 42, 0, 0, "", ""}},
      {"doubly signed", R"({"format":{"duration":"+-1","size":"+-1"}})", {0, 0, 0, 0, "", ""}},
      {"audio only", R"({"streams":[{"codec_type":"audio","codec_name":"mp3"}],"format":{"duration":"3.2"}})",
       {3.2, 0, 0, 0, "", "mp3"}},
      {"two audio streams, the first unnamed",
       R"({"streams":[{"codec_type":"audio","codec_name":""},{"codec_type":"audio","codec_name":"opus"},
                      {"codec_type":"audio","codec_name":"aac"}]})",
       {0, 0, 0, 0, "", "opus"}},
      {"first named video stream decides",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":64,"height":48},
                      {"codec_type":"video","codec_name":"hevc","width":1920,"height":1080}]})",
       {0, 0, 64, 48, "h264", ""}},
      {"unnamed video stream gives way with its size",
       R"({"streams":[{"codec_type":"video","width":10,"height":20},
                      {"codec_type":"video","codec_name":"vp9","width":320,"height":240}]})",
       {0, 0, 320, 240, "vp9", ""}},
      {"other kinds and nulls skipped",
       R"({"streams":[null,{"codec_type":"subtitle","codec_name":"mov_text"},{"codec_type":"data"},
                      {"codec_type":"video","codec_name":"mjpeg","width":null,"height":8}],"format":null})",
       {0, 0, 0, 8, "mjpeg", ""}},
      {"null document", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseOutput(c.json);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_DOUBLE_EQ(r->Duration, c.want.duration);
    EXPECT_EQ(r->Size, c.want.size);
    EXPECT_EQ(r->Width, c.want.width);
    EXPECT_EQ(r->Height, c.want.height);
    EXPECT_EQ(r->VideoCodec, c.want.video);
    EXPECT_EQ(r->AudioCodec, c.want.audio);
    // Raw must equal the input byte for byte in every case, including those where nothing else is
    // read.
    EXPECT_EQ(r->Raw, c.json);
  }
}

TEST(ParseOutput, MalformedOutputIsAnError) {
  // Each input breaks the shape rules: not JSON at all, a top-level array, a wrongly typed member
  // (numeric duration or size, string or fractional width, numeric codec_type, object streams, a
  // non-object stream), or text after the value. A top-level null, by contrast, succeeds in the
  // previous test.
  const std::string cases[] = {
      "",
      "{",
      "[]",
      R"({"format":[]})",
      R"({"format":{"duration":1.5}})",
      R"({"format":{"size":5}})",
      R"({"streams":{}})",
      R"({"streams":[1]})",
      R"({"streams":[{"codec_type":"video","width":"64"}]})",
      R"({"streams":[{"codec_type":"video","width":64.5}]})",
      R"({"streams":[{"codec_type":7}]})",
      R"({"format":{}} trailing)",
  };
  for (const auto& json : cases) {
    auto r = parseOutput(json);
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_TRUE(r.error().message().starts_with("probe: parse json: ")) << r.error().message();
  }
}

class Clips : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable string;
    // dir_ is built from the pointer it returns.
    std::string tmpl = (fs::temp_directory_path() / "selvarinth-probe-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs ffmpeg with `args` writing `name` in the test folder.
  std::string Make(const std::string& name, const std::string& args) {
    std::string out = dir_ + "/" + name;
    // std::system runs this through the shell, unlike Probe; the output path is wrapped in single
    // quotes, and -y lets ffmpeg overwrite a file of the same name.
    std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  std::string dir_;
};

TEST_F(Clips, ProbesAGeneratedClip) {
  // A one-second 64x48 test pattern at 10 frames per second plus a 440 Hz tone, encoded as H.264
  // and AAC, so each expected value below is known in advance.
  std::string clip = Make("clip.mp4",
                          "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                          "-t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac");
  auto r = Probe(Context(), clip);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->VideoCodec, "h264");
  EXPECT_EQ(r->AudioCodec, "aac");
  EXPECT_EQ(r->Width, 64);
  EXPECT_EQ(r->Height, 48);
  EXPECT_NEAR(r->Duration, 1.0, 0.1);
  // Size must match the real size of the file on disk.
  EXPECT_EQ(r->Size, static_cast<std::int64_t>(fs::file_size(clip)));
  // Re-parsing Raw gives the same codec, which holds only if Raw is ffprobe's complete output.
  EXPECT_EQ(parseOutput(r->Raw).value().VideoCodec, "h264");  // raw is the whole document

  // An audio-only file: the video fields must stay at their defaults.
  std::string audio = Make("tone.m4a", "-f lavfi -i sine=frequency=440 -t 1 -c:a aac");
  auto a = Probe(Context(), audio);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->AudioCodec, "aac");
  EXPECT_EQ(a->VideoCodec, "");
  EXPECT_EQ(a->Width, 0);
  EXPECT_EQ(a->Height, 0);
}

TEST_F(Clips, FailuresAreReported) {
  std::string text = dir_ + "/notes.txt";
  { FILE* f = std::fopen(text.c_str(), "w"); std::fputs("not a video\n", f); std::fclose(f); }
  // ffprobe cannot read a text file and exits with status 1; the message is the fixed prefix
  // followed by that status.
  auto r = Probe(Context(), text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "probe: ffprobe failed: exit status 1");

  // A file name is one argument, never shell text.
  auto odd = Probe(Context(), dir_ + "/x'; touch " + dir_ + "/pwned; '");
  EXPECT_FALSE(odd.ok());
  // The marker file's absence shows that no shell interpreted the name.
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));

  // PATH is restored right after the probe and before any assertion, because a failing ASSERT
  // returns early and would leave the broken search path behind.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir_ + "/nothing-here").c_str(), 1);
  auto missing = Probe(Context(), text);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(missing.ok());
  // When exec fails, the message quotes the program name and adds the system's error text.
  EXPECT_EQ(missing.error().message(), "probe: ffprobe failed: exec: \"ffprobe\": No such file or directory");
}

// ffprobe blocks opening a FIFO nobody writes to: the context must end it.
TEST_F(Clips, ContextEndsARunningProbe) {
  std::string fifo = dir_ + "/stuck";
  // Opening a FIFO for reading blocks until a writer opens it, and no writer ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Another thread cancels after 200ms while Probe is blocked.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = Probe(ctx, fifo);
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Is(ErrCanceled) shows the context's error stays recognisable through the "probe: ffprobe
  // failed" wrapping.
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "probe: ffprobe failed: context canceled");
  // The two-second bound shows the child was killed rather than left waiting on the FIFO.
  EXPECT_LT(Clock::now() - start, 2s);

  auto [timed, release] = WithTimeout(Context(), 200ms);
  start = Clock::now();
  auto t = Probe(timed, fifo);
  release();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(ErrDeadlineExceeded)) << t.error().message();
  // The lower bound of 150ms shows it was the deadline, and not something earlier, that ended the
  // probe.
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // Both children were killed and waited for: none is left to reap.
  errno = 0;
  // waitpid(-1, ..., WNOHANG) fails with ECHILD only when this process has no child at all, so
  // neither ffprobe child is left unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace selvarinth::probe
