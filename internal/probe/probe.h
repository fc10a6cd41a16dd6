// Reads a media file's technical properties with the external ffprobe
// program: duration, size, the first video stream's codec and frame size,
// the first audio stream's codec, and ffprobe's complete JSON output.
//
// Probe runs "ffprobe" from the search path with the fixed arguments
// -v quiet -print_format json -show_format -show_streams <path>, through
// an argument vector (no shell), with standard input and standard error on
// /dev/null. Cancelling the context (or passing its deadline) kills the
// child; the child is always waited for. Thread-safe; any number of probes
// may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace selvarinth::probe {

struct ProbeResult {
  double Duration = 0;   // seconds; 0 when missing or not a number
  std::int64_t Size = 0;  // bytes; 0 when missing or not an integer
  std::int64_t Width = 0;   // of the chosen video stream, else 0
  std::int64_t Height = 0;  // of the chosen video stream, else 0
  std::string VideoCodec;
  std::string AudioCodec;
  std::string Raw;  // ffprobe's standard output, unchanged
};

// Errors: "probe: ffprobe failed: %w" (the program could not start, exited
// with a non-zero status or a signal, or the context ended; the context's
// error stays recognisable) and "probe: parse json: %w".
Result<ProbeResult> Probe(const Context& ctx, std::string_view path);

// Decodes ffprobe's output (package-internal; exposed for tests). The
// document must be one JSON value whose members used here have the
// expected types (strings for "duration", "size", "codec_type" and
// "codec_name", integers for "width" and "height"; null reads as absent);
// otherwise "probe: parse json: %w". The first stream of each kind with a
// non-empty codec name decides its codec (and, for video, the frame size).
Result<ProbeResult> parseOutput(std::string raw);

}  // namespace selvarinth::probe
