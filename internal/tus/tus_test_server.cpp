// A stand-alone tus server for client tests and benchmarks: serves the
// upload handler on a loopback address with one fixed tenant as the caller
// of every request, prints "listening http://ADDR" once ready and one JSON
// line per completed upload ({"event":"completed","id","size","path",
// "metadata"}), and stops on SIGINT or SIGTERM. Completed files stay in
// place for the test to inspect.
//
//   tus_test_server --dir DIR [--addr 127.0.0.1:0] [--base /files/]
//                   [--owner TENANT-UUID]
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/httpcore/router.h"
#include "internal/httpcore/server.h"
#include "internal/json/writer.h"
#include "internal/signals/signals.h"
#include "internal/tus/server.h"

using namespace selvarinth;

int main(int argc, char** argv) {
  signals::ProcessContext process;
  std::string addr = "127.0.0.1:0";
  std::string dir;
  std::string base = "/files/";
  std::string owner = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tus_test_server: %s needs a value\n", argv[i]);
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--addr") addr = value;
    else if (arg == "--dir") dir = value;
    else if (arg == "--base") base = value;
    else if (arg == "--owner") owner = value;
    else {
      std::fprintf(stderr, "tus_test_server: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: tus_test_server --dir DIR [--addr HOST:PORT] [--base PATH] [--owner UUID]\n");
    return 2;
  }

  std::mutex out_mu;
  auto print = [&out_mu](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  tus::Options opts;
  opts.dir = dir;
  opts.base_path = base;
  opts.owner = [owner](const httpcore::Request&) { return owner; };
  opts.on_complete = [&print](const tus::CompletedUpload& u) {
    json::Writer w(false);
    w.BeginObject().Member("event", "completed").Member("id", u.id).Member("size", u.size).Member("path", u.path);
    w.Key("metadata").BeginObject();
    for (const auto& [k, v] : u.metadata) w.Member(k, v);
    w.EndObject().Member("owner", u.owner).EndObject();
    print(w.Take());
  };
  auto logger = logging::New("warn", "text");
  if (!logger.ok()) return 2;
  opts.logger = *logger;
  auto uploads = tus::Server::New(std::move(opts));
  if (!uploads.ok()) {
    std::fprintf(stderr, "tus_test_server: %s\n", uploads.error().message().c_str());
    return 1;
  }

  httpcore::Router router;
  router.Handle(base, (*uploads)->AsHandler());
  httpcore::Server server(httpcore::ServerOptions{}, router.AsHandler(), *logger);
  if (Error err = server.Listen(addr)) {
    std::fprintf(stderr, "tus_test_server: %s\n", err.message().c_str());
    return 1;
  }
  std::thread serving([&server] { (void)server.Serve(); });
  print("listening http://" + server.Addr());
  process.ctx().Wait();
  Error err = server.Shutdown(Clock::now() + std::chrono::seconds(5));
  serving.join();
  return err ? 1 : 0;
}
