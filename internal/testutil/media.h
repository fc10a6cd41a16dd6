// Tiny media files for tests that need real ffmpeg/ffprobe input, made with
// ffmpeg once per test program and removed when it exits.
#pragma once

#include <string>

namespace selvarinth::testutil {

// A one-second 160x120 H.264 video with AAC audio in MP4.
const std::string& TestClip();

}  // namespace selvarinth::testutil
