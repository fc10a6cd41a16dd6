// rediss:// against a private redis-server on a TLS port, with a throwaway
// self-signed certificate for 127.0.0.1 made here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/redis/client.h"
#include "internal/testutil/env.h"

namespace selvarinth::redis {
namespace {

using namespace std::chrono_literals;

// Probes by a plain TCP connect whether anything listens on the loopback port; the socket is
// closed either way.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/selvarinth-redistls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = testutil::FreePort();
    std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    std::string mkcert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
                         " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                         " -keyout " + key + " -out " + cert + " >" + dir_ + "/openssl.log 2>&1";
    ASSERT_EQ(std::system(mkcert.c_str()), 0) << "openssl failed, see " << dir_ << "/openssl.log";
    std::string serve = "redis-server --bind 127.0.0.1 --port 0 --tls-port " + std::to_string(port_) +
                        " --tls-cert-file " + cert + " --tls-key-file " + key +
                        " --tls-auth-clients no --save '' --appendonly no --dir " + dir_ +
                        " --daemonize yes --pidfile " + dir_ + "/redis.pid --logfile " + dir_ + "/redis.log";
    ASSERT_EQ(std::system(serve.c_str()), 0) << "redis-server did not start, see " << dir_ << "/redis.log";
    // Polls for up to 100 × 50 ms = 5 s, since the daemonized server may return before its port
    // opens.
    for (int i = 0; i < 100 && !Accepts(port_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Accepts(port_)) << "redis-server TLS port did not open, see " << dir_ << "/redis.log";
    cert_ = cert;
  }

  static void TearDownTestSuite() {
    // Sends SIGTERM to the pid from the pid file, then polls with signal 0 for up to 5 s until the
    // process is gone.
    std::ifstream pidfile(dir_ + "/redis.pid");
    pid_t pid = 0;
    if (pidfile >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  static Options TLSOptions(const std::string& host) {
    // Database 2 in the path is checked later through CLIENT INFO.
    auto o = ParseURL("rediss://" + host + ":" + std::to_string(port_) + "/2");
    EXPECT_TRUE(o.ok());
    // The self-signed certificate serves as its own CA.
    o->tls_ca_file = cert_;
    o->read_timeout = 2s;
    return *o;
  }

  static inline std::string dir_, cert_;
  static inline int port_ = 0;
};

TEST_F(TLSTest, TrustedServerServesCommandsAndSubscriptions) {
  auto client = Connect(Context(), TLSOptions("127.0.0.1"));
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Set yields an error that is false on success; the 100000-byte value spans several TLS records
  // in each direction.
  ASSERT_FALSE((*client)->Set(Context(), "k", std::string(100000, 'x')));
  auto got = (*client)->Get(Context(), "k");
  ASSERT_TRUE(got.ok() && got->has_value()) << got.error().message();
  EXPECT_EQ(**got, std::string(100000, 'x'));
  auto info = (*client)->Do(Context(), {"CLIENT", "INFO"});
  ASSERT_TRUE(info.ok());
  // " db=2 " in CLIENT INFO shows the URL's database was selected on the TLS connection.
  EXPECT_NE(info->str.find(" db=2 "), std::string::npos) << info->str;

  auto sub = (*client)->Subscribe(Context(), {"tls-chan"});
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_TRUE((*client)->Publish(Context(), "tls-chan", "over tls").ok());
  auto m = (*sub)->Receive(Context());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->payload, "over tls");

  // Cancel reaches a call blocked inside TLS as well.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  // BLPOP with a timeout of 0 blocks on the server with no end, so only the cancel can finish the
  // call.
  EXPECT_EQ((*client)->DoBlocking(ctx, {"BLPOP", "empty", "0"}, Duration::zero()).error(), ErrCanceled);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 2s);
  // A connection that sat idle after TLS 1.3 session tickets is reused fine.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*client)->Ping(Context()));
}

TEST_F(TLSTest, UntrustedOrMisnamedServersAndPlainClientsAreRefused) {
  // With the CA file cleared, the self-signed certificate is not trusted.
  Options system_cas = TLSOptions("127.0.0.1");
  system_cas.tls_ca_file.clear();
  Options plain = TLSOptions("127.0.0.1");
  plain.tls = false;
  plain.read_timeout = 500ms;
  // "localhost" fails because the certificate names only IP 127.0.0.1. The plain client's PING
  // gets no answer from a TLS port, so its read fails within the 500 ms read time-out; only that
  // message's prefix is fixed, since the text after it can vary.
  const std::pair<Options, std::string> cases[] = {
      {system_cas, "redis: ping: tls: handshake with 127.0.0.1:" + std::to_string(port_) + ": self-signed certificate"},
      {TLSOptions("localhost"), "redis: ping: tls: handshake with 127.0.0.1:" + std::to_string(port_) + ": hostname mismatch"},
      {plain, "redis: ping: read tcp 127.0.0.1:" + std::to_string(port_) + ": "},
  };
  for (const auto& [o, want] : cases) {
    auto start = Clock::now();
    auto client = Connect(Context(), o);
    ASSERT_FALSE(client.ok()) << o.host << " tls=" << o.tls;
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(client.error().message().rfind(want, 0), 0u) << client.error().message();
    // Each refusal must come within 3 s, so none waits out a longer time-out.
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace selvarinth::redis
