/*
 * Runs ffprobe on a media file and turns its JSON report into a ProbeResult. Probe calls Run,
 * which spawns ffprobe with its standard output on a pipe, reads that pipe in short poll slices so
 * the Context can cancel it, and then waits for the exit status. parseOutput then parses the text
 * with Boost.JSON, and Decode copies the format and stream fields. Errors are wrapped with the
 * stage that failed. A child abandoned because of cancellation or a poll or read failure is killed
 * and reaped before returning.
 */
#include "internal/probe/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

// Passed to posix_spawnp so ffprobe inherits this process's environment.
extern char** environ;

namespace selvarinth::probe {
namespace {

using namespace std::chrono_literals;

// How often a running ffprobe is checked against the context.
constexpr auto kPollSlice = 50ms;

// A member that is absent or null reads as nothing; one of another type
// than the expected one is a decoding error.
Error TypeError(std::string_view name, std::string_view want) {
  return Errorf("cannot read member {} as {}", name, want);
}

// Fills `out` with the string member `name` of `obj` when present.
Error ReadString(const boost::json::object& obj, std::string_view name, std::string& out) {
  const auto* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(name, "string");
  out = std::string(v->get_string());
  return {};
}

// Only a value Boost.JSON stores as int64 is accepted; a number parsed as a double or uint64 is a
// type error.
Error ReadInt(const boost::json::object& obj, std::string_view name, std::int64_t& out) {
  const auto* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  return TypeError(name, "integer");
}

// Base-10 text with an optional sign, as ffprobe prints numbers; nothing
// for anything else or a value out of range.
std::optional<double> ParseFloat(std::string_view s) {
  // from_chars accepts a leading '-' but not '+', so one '+' is stripped by hand and a second sign
  // is refused. "+12.5" reads as 12.5, while "+-1" and "++1" read as nothing.
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A top-level null leaves r empty with no error. Every non-null stream is read, so a wrongly typed
// width in any stream fails the whole decode. Only the first audio stream and the first video
// stream fill r; later ones are ignored.
Error Decode(const boost::json::value& doc, ProbeResult& r) {
  if (doc.is_null()) return {};
  const auto* top = doc.if_object();
  if (top == nullptr) return Error::New("cannot read the document as an object");
  std::string duration, size;
  if (const auto* format = top->if_contains("format"); format != nullptr && !format->is_null()) {
    if (!format->is_object()) return TypeError("format", "object");
    if (Error err = ReadString(format->get_object(), "duration", duration)) return err;
    if (Error err = ReadString(format->get_object(), "size", size)) return err;
  }
  if (const auto* streams = top->if_contains("streams"); streams != nullptr && !streams->is_null()) {
    if (!streams->is_array()) return TypeError("streams", "array");
    for (const auto& item : streams->get_array()) {
      if (item.is_null()) continue;
      if (!item.is_object()) return TypeError("streams[]", "object");
      const auto& s = item.get_object();
      std::string type, codec;
      std::int64_t width = 0, height = 0;
      if (Error err = ReadString(s, "codec_type", type)) return err;
      if (Error err = ReadString(s, "codec_name", codec)) return err;
      if (Error err = ReadInt(s, "width", width)) return err;
      if (Error err = ReadInt(s, "height", height)) return err;
      if (type == "audio" && r.AudioCodec.empty()) {
        r.AudioCodec = codec;
      } else if (type == "video" && r.VideoCodec.empty()) {
        r.VideoCodec = codec;
        r.Width = width;
        r.Height = height;
      }
    }
  }
  // ffprobe prints duration and size as strings; text that does not parse, such as "N/A", becomes
  // 0. Example: "12.5" gives 12.5.
  r.Duration = ParseFloat(duration).value_or(0);
  r.Size = ParseInt(size).value_or(0);
  return {};
}

std::string ExitText(int status) {
  // Example: a normal exit with code 1 reads "exit status 1".
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    // The system's signal description is lowercased only in its first letter to fit the
    // surrounding message.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "unknown wait status " + std::to_string(status);
}

// Retries waitpid after signal interruptions, so the child is collected rather than left unreaped.
void Reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Runs ffprobe on `path` and returns its standard output.
Result<std::string> Run(const Context& ctx, std::string_view path) {
  // Checked before any pipe or process exists, so an already cancelled call costs nothing.
  if (ctx.Done()) return ctx.Err();
  int out[2];
  // Close-on-exec keeps both pipe ends out of other programs. In the child, the copy dup2 makes on
  // descriptor 1 does not carry the flag, so ffprobe keeps its output.
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and standard error go to /dev/null; only standard output reaches the pipe.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The servers block their stop signals in every thread and may ignore
  // SIGPIPE; the child starts from the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags, the mask and default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string file(path);
  // The path is one argv element and no shell is involved, so blanks and quotes in it are not
  // interpreted.
  std::vector<std::string> args = {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks ffprobe up in PATH and reports failure through its return value, not errno,
  // hence strerror(rc).
  int rc = ::posix_spawnp(&pid, "ffprobe", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Errorf("exec: \"ffprobe\": {}", std::strerror(rc));
  }

  // Every early exit from the read loop goes through stop, which kills and reaps the child and
  // closes the read end before returning `why`.
  auto stop = [&](Error why) -> Error {
    ::kill(pid, SIGKILL);
    int status = 0;
    Reap(pid, &status);
    ::close(out[0]);
    return why;
  };
  std::string output;
  char buf[65536];
  while (true) {
    if (ctx.Done()) return stop(ctx.Err());
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (auto left = ctx.Remaining()) {
      // The wait is shortened to the time left, rounded up. Example: 120ms left gives 50ms and
      // 20.3ms gives 21ms, so a sub-millisecond remainder never becomes a zero-timeout spin.
      slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*left), 0ms, slice);
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stop(Errorf("poll: {}", std::strerror(errno)));
    }
    // A timeout goes back to the context check at the top of the loop.
    if (ready == 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return stop(Errorf("read: {}", std::strerror(errno)));
    }
    // End of file: every writer has closed the pipe.
    if (n == 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The output ended; the process normally exits right after.
  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child still runs, so the context can still cancel a child that
    // has closed its output but not exited.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Errorf("wait: {}", std::strerror(errno));
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      Reap(pid, &status);
      return ctx.Err();
    }
    ::poll(nullptr, 0, 5);
  }
  // Any non-zero exit or death by signal discards the collected output and reports ExitText.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New(ExitText(status));
  return output;
}

}  // namespace

// raw is taken by value and moved into r.Raw only after decoding succeeds. Parse and decode errors
// share the "probe: parse json" prefix.
Result<ProbeResult> parseOutput(std::string raw) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(raw, ec);
  if (ec) return Wrap("probe: parse json", Error::New(ec.message()));
  ProbeResult r;
  if (Error err = Decode(doc, r)) return Wrap("probe: parse json", err);
  r.Raw = std::move(raw);
  return r;
}

Result<ProbeResult> Probe(const Context& ctx, std::string_view path) {
  auto output = Run(ctx, path);
  // Failures of Run, cancellation included, carry the "probe: ffprobe failed" prefix.
  if (!output.ok()) return Wrap("probe: ffprobe failed", output.error());
  return parseOutput(std::move(*output));
}

}  // namespace selvarinth::probe
