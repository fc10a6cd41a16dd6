/*
 * Builds the test clip on first use with one ffmpeg command, in a directory named after the
 * process id so that concurrent test programs don't collide, and deletes that directory at exit.
 */
#include "internal/testutil/media.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace selvarinth::testutil {

namespace {

std::filesystem::path& ClipDir() {
  static std::filesystem::path dir;
  return dir;
}

}  // namespace

const std::string& TestClip() {
  // A function-local static, so the clip is made only once per program, even with concurrent first
  // callers.
  static const std::string path = [] {
    ClipDir() = std::filesystem::path("/tmp") / ("selvarinth-test-media-" + std::to_string(::getpid()));
    std::filesystem::create_directories(ClipDir());
    std::string out = (ClipDir() / "clip.mp4").string();
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440 "
        "-t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + out + "'";
    // Any ffmpeg failure ends the program with status 1 instead of letting tests run without
    // input.
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "test media: ffmpeg failed: %s\n", cmd.c_str());
      std::exit(1);
    }
    // atexit takes no captures, so the lambda reaches the directory through ClipDir's static.
    std::atexit([] { std::filesystem::remove_all(ClipDir()); });
    return out;
  }();
  return path;
}

}  // namespace selvarinth::testutil
