/*
 * Implements Conn over a non-blocking socket. Dial resolves the host and tries each address in
 * turn, optionally runs a TLS handshake through a custom socket BIO, then sends AUTH and SELECT as
 * one pipelined request. Every blocking step (connect, handshake, write, read) loops on the socket
 * call and waits in WaitIO, which polls the socket together with the shared eventfd that cancel
 * callbacks and Shutdown signal. Received bytes collect in in_, and parser_ consumes them from
 * in_pos_ on. A failure routed through Fail sets broken_, and Reusable then refuses the
 * connection.
 */
#include "internal/redis/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace selvarinth::redis {

// The descriptor a cancel callback writes to. Shared with the callbacks, so
// a callback that fires late never writes to a closed (and maybe reused)
// descriptor number.
struct Conn::Wake {
  int fd = -1;
  // The eventfd is non-blocking, so Signal never waits and Drain stops once the counter is empty.
  // If creation fails, fd stays -1, and Dial checks for that.
  Wake() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    std::uint64_t one = 1;
    // A failed write is ignored: any counter value above zero already makes poll report the
    // descriptor readable.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t v;
    // Each read returns and resets the eventfd counter; the loop ends when read fails with EAGAIN
    // on the empty counter.
    while (::read(fd, &v, sizeof v) > 0) {
    }
  }
};

namespace {

std::string ErrnoText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  // Lowercases the first letter so the text reads naturally after a colon, as in "connect:
  // connection refused".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The OpenSSL error queue of this thread as one text, emptied.
std::string TakeSSLErrors() {
  std::string out;
  // Prefers the short reason string and falls back to the full error text; entries are joined with
  // "; ", and an empty queue gives "".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason != nullptr ? reason : buf;
  }
  return out;
}

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with
// write(2), which raises SIGPIPE on a connection the server has closed.
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  // The socket descriptor is stored in the BIO data pointer by Handshake.
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    // Marking a retry makes SSL_get_error report WANT_WRITE, so the caller waits in WaitIO; any
    // other failure leaves errno for the SSL_ERROR_SYSCALL path.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  // A zero-byte recv is end of stream; the flag is what BioCtrl reports for BIO_CTRL_EOF and what
  // Fill tests to recognise a closed connection.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  // send is unbuffered, so FLUSH has nothing to do and reports success; every control other than
  // FLUSH, DUP and EOF returns 0.
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // There is no per-BIO state to allocate; the descriptor is attached later with BIO_set_data.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* NoSignalSocketMethod() {
  // Built once, immutable afterwards, kept for the process's life.
  static BIO_METHOD* method = [] {
    // A fresh type index combined with the source/sink flag marks this as an end-point BIO.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "selvarinth socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

std::string JoinHostPort(const std::string& host, unsigned port) {
  // A host containing ':' is an IPv6 literal and is bracketed: ("::1", 6379) gives "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string NumericAddr(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // Both host and port come back in numeric form, with no reverse lookup; "?" stands in when
  // conversion fails.
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + serv;
}

}  // namespace

// The Wake is created first, so Dial can check its descriptor before doing any I/O.
Conn::Conn() : wake_(std::make_shared<Wake>()) {}

Conn::~Conn() {
  if (ssl_ != nullptr) {
    // close_notify is skipped on a broken or shut-down connection. The error queue is cleared on
    // both sides of the call so this attempt leaves nothing for later OpenSSL calls on this
    // thread.
    if (!broken_ && !closed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one try at close_notify; the socket is non-blocking
      ERR_clear_error();
    }
    // SSL_free also frees the BIO attached with SSL_set_bio; the socket itself is closed
    // separately below.
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Shutdown() {
  // closed_ is set before waking, so a woken WaitIO sees it at its top check. shutdown(2) rather
  // than close keeps the descriptor number owned by this Conn while another thread may still be
  // polling it.
  closed_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  wake_->Signal();
}

Error Conn::Fail(Error e) {
  broken_ = true;
  // When Shutdown caused the failure, the caller sees ErrClosed instead of the I/O error that
  // shutdown provoked.
  if (closed_) return ErrClosed;
  return e;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const Options& o, SSL_CTX* tls,
                                         Clock::time_point deadline) {
  // Plain new, because the constructor is private.
  std::unique_ptr<Conn> c(new Conn());
  if (c->wake_->fd < 0) return Errorf("redis: eventfd: {}", ErrnoText(errno));
  // The callback captures the shared Wake rather than the Conn, so a late signal lands on a
  // descriptor that is still open even after the Conn is gone. Holding watch for the whole of Dial
  // lets a cancel interrupt connect, the handshake and the setup replies.
  CancelCallback watch = ctx.OnCancel([w = c->wake_] { w->Signal(); });
  if (Error e = c->Connect(ctx, o, deadline)) return e;
  if (tls != nullptr) {
    if (Error e = c->Handshake(ctx, tls, o.host, deadline)) return e;
  }

  // AUTH and SELECT go out together; both replies are read.
  std::vector<std::vector<std::string>> setup;
  // With a username, AUTH takes two arguments (the ACL form); with only a password, one; with
  // neither, no AUTH is sent.
  if (!o.username.empty()) {
    setup.push_back({"AUTH", o.username, o.password});
  } else if (!o.password.empty()) {
    setup.push_back({"AUTH", o.password});
  }
  // Database 0 is the server's default, so SELECT is sent only for other numbers.
  if (o.db != 0) setup.push_back({"SELECT", std::to_string(o.db)});
  if (!setup.empty()) {
    std::string req;
    for (const auto& cmd : setup) AppendCommand(req, cmd);
    if (Error e = c->WriteAll(ctx, req, deadline)) return c->Fail(e);
    Error first;
    // Every pipelined reply is read so none is left unread on the connection. Only the first error
    // reply is kept: if AUTH fails and SELECT then fails too, the AUTH error is returned.
    for (std::size_t i = 0; i < setup.size(); ++i) {
      auto r = c->ReadReply(ctx, deadline);
      if (!r.ok()) return c->Fail(r.error());
      if (r->kind == Reply::Kind::Error && first.ok()) first = Error::Wrapped(r->str, ErrServer);
    }
    if (first) return first;
  }
  return c;
}

Error Conn::Connect(const Context& ctx, const Options& o, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string port = std::to_string(o.port);
  // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses; they are tried in the order
  // returned.
  int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Errorf("dial tcp: lookup {}: {}", o.host, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  // Set before the attempts so the "no address" text can name host:port; a successful attempt
  // replaces it with the numeric address.
  peer_ = JoinHostPort(o.host, o.port);

  Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string addr = NumericAddr(ai->ai_addr, ai->ai_addrlen);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("dial tcp {}: socket: {}", addr, ErrnoText(errno));
      continue;
    }
    // The previous attempt's socket is closed only once a new one exists. fd_ always holds the
    // current socket, so WaitIO polls it and the destructor closes the last one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    // A non-blocking connect normally fails with EINPROGRESS; the outcome is known once the socket
    // turns writable and SO_ERROR is read.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Errorf("dial tcp {}: connect: {}", addr, ErrnoText(errno));
        continue;
      }
      if (Error e = WaitIO(ctx, POLLOUT, deadline)) {
        // A timeout or cancel ends the whole dial without trying the remaining addresses; a
        // timeout is reworded to name the address.
        if (e == ErrTimeout) return Errorf("dial tcp {}: i/o timeout", addr);
        return e;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = Errorf("dial tcp {}: connect: {}", addr, ErrnoText(err));
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Notices a server that vanished while a subscription waits in silence.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    peer_ = addr;
    return Error();
  }
  // last is still empty only if the resolver returned no entries at all.
  if (last.ok()) last = Errorf("dial tcp {}: no address", peer_);
  return last;
}

Error Conn::Handshake(const Context& ctx, SSL_CTX* tls, const std::string& host, Clock::time_point deadline) {
  // Clears the queue so that TakeSSLErrors below reports only errors from this setup.
  ERR_clear_error();
  ssl_ = SSL_new(tls);
  BIO* bio = ssl_ != nullptr ? BIO_new(NoSignalSocketMethod()) : nullptr;
  if (bio == nullptr) return Errorf("tls: setup: {}", TakeSSLErrors());
  // The descriptor travels as a pointer-sized integer, and BioRead and BioWrite cast it back. The
  // same BIO serves both reading and writing.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);

  // The certificate must name the host of the URL: an address literal is
  // matched against IP entries, a name against DNS entries (and sent as SNI).
  in6_addr probe;
  // in6_addr is large enough to hold the parsed result of either family.
  bool is_ip = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Errorf("tls: setup: {}", TakeSSLErrors());
  } else {
    if (SSL_set1_host(ssl_, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
      return Errorf("tls: setup: {}", TakeSSLErrors());
    }
  }
  // With SSL_VERIFY_PEER and no callback, a chain that fails verification aborts SSL_connect; the
  // trust store comes from `tls`.
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);

  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Error();
    int err = SSL_get_error(ssl_, rc);
    // The handshake may need input or output; WaitIO waits for the direction OpenSSL asked for,
    // then the loop retries.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error e = WaitIO(ctx, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        if (e == ErrTimeout) return Errorf("tls: handshake with {}: i/o timeout", peer_);
        return e;
      }
      continue;
    }
    long verify = SSL_get_verify_result(ssl_);
    // A certificate verification failure explains the most, so it is preferred; otherwise the
    // error queue is used, and otherwise a generic word. SSL_ERROR_SYSCALL with an empty queue is
    // reported as the peer closing.
    std::string detail = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : TakeSSLErrors();
    if (detail.empty()) detail = err == SSL_ERROR_SYSCALL ? "connection closed" : "failed";
    ERR_clear_error();
    return Errorf("tls: handshake with {}: {}", peer_, detail);
  }
}

Error Conn::WaitIO(const Context& ctx, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    // closed_ and the Context are checked on every round, so after a wake-up is drained the right
    // error is returned.
    if (closed_) return ErrClosed;
    if (Error e = ctx.Err()) return e;
    std::optional<Clock::time_point> until = deadline;
    // The earlier deadline wins: a call deadline 5 s away under a Context ending in 2 s waits 2 s.
    if (auto cd = ctx.Deadline(); cd && (!until || *cd < *until)) until = cd;
    int timeout_ms = -1;
    if (until) {
      auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) {
        // The Context's own error wins over ErrTimeout when it has ended too.
        if (Error e = ctx.Err()) return e;
        return ErrTimeout;
      }
      // Rounding up turns 0.3 ms left into a 1 ms wait rather than a zero-timeout busy loop. The
      // cap of one hour keeps the value within int; a longer wait simply goes round the loop
      // again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(ms, 3'600'000));
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_->fd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: {}", ErrnoText(errno));
    }
    // The wake descriptor is handled before socket readiness, so a cancel is noticed even while
    // data is also waiting.
    if (p[1].revents != 0) {
      // A cancel or Shutdown, or a late signal from an earlier call's
      // Context: the checks at the top tell which.
      wake_->Drain();
      continue;
    }
    // POLLERR and POLLHUP also count as ready; the following send, recv or SSL call reports the
    // actual error.
    if (p[0].revents != 0) return Error();  // ready, or an error the next I/O call reports
  }
}

Error Conn::WriteAll(const Context& ctx, std::string_view bytes, std::optional<Clock::time_point> deadline) {
  while (!bytes.empty()) {
    if (closed_) return ErrClosed;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t written = 0;
      // SSL_write_ex may need input during a write (for example a key update), which is why
      // WANT_READ waits for POLLIN here. Errors from WaitIO, ErrTimeout included, are returned
      // without rewording.
      int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
      if (rc == 1) {
        bytes.remove_prefix(written);
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Error e = WaitIO(ctx, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return e;
        continue;
      }
      std::string detail = err == SSL_ERROR_SYSCALL ? ErrnoText(errno) : TakeSSLErrors();
      ERR_clear_error();
      return Errorf("write tcp {}: {}", peer_, detail);
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = WaitIO(ctx, POLLOUT, deadline)) return e;
      continue;
    }
    return Errorf("write tcp {}: {}", peer_, ErrnoText(errno));
  }
  return Error();
}

Error Conn::Fill(const Context& ctx, std::optional<Clock::time_point> deadline) {
  // Returns as soon as one chunk of up to 16 KiB arrives, so ReadReply can try to parse again
  // before reading more.
  char buf[16 << 10];
  for (;;) {
    if (closed_) return ErrClosed;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t got = 0;
      int rc = SSL_read_ex(ssl_, buf, sizeof buf, &got);
      if (rc == 1) {
        in_.append(buf, got);
        return Error();
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Error e = WaitIO(ctx, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return e;
        continue;
      }
      // Treated as an orderly close: a close_notify, a syscall error with errno 0, or the EOF flag
      // set by BioRead.
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
          BIO_test_flags(SSL_get_rbio(ssl_), BIO_FLAGS_IN_EOF)) {
        ERR_clear_error();
        return Errorf("read tcp {}: connection closed by server", peer_);
      }
      std::string detail = err == SSL_ERROR_SYSCALL ? ErrnoText(errno) : TakeSSLErrors();
      ERR_clear_error();
      return Errorf("read tcp {}: {}", peer_, detail);
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return Error();
    }
    // recv returning 0 means the server closed its end.
    if (n == 0) return Errorf("read tcp {}: connection closed by server", peer_);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = WaitIO(ctx, POLLIN, deadline)) return e;
      continue;
    }
    return Errorf("read tcp {}: {}", peer_, ErrnoText(errno));
  }
}

Result<Reply> Conn::ReadReply(const Context& ctx, std::optional<Clock::time_point> deadline) {
  for (;;) {
    Reply reply;
    Error error;
    // The parser keeps its state between calls, so a reply split across reads is resumed after
    // Fill; any status other than done or malformed means more bytes are needed.
    Parser::Status st = parser_.Next(in_, in_pos_, reply, error);
    // Compaction: the buffer is cleared once it is fully consumed. Otherwise the parsed prefix is
    // erased only when it exceeds 64 KiB and more than half the buffer: 70 KiB parsed out of 100
    // KiB is erased, 40 KiB is kept, so bytes are not moved after every reply.
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    } else if (in_pos_ > (64u << 10) && in_pos_ * 2 > in_.size()) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    if (st == Parser::Status::kDone) return reply;
    if (st == Parser::Status::kMalformed) return error;
    if (Error e = Fill(ctx, deadline)) return e;
  }
}

Error Conn::Write(const Context& ctx, std::string_view bytes, std::optional<Clock::time_point> deadline) {
  // A Context that has already ended returns before any byte is sent, leaving the connection in
  // step. A write failure breaks it, since part of the request may have gone out.
  if (broken_) return Fail(ProtocolError("connection is broken"));
  if (Error e = ctx.Err()) return e;
  CancelCallback watch = ctx.OnCancel([w = wake_] { w->Signal(); });
  if (Error e = WriteAll(ctx, bytes, deadline)) return Fail(e);
  return Error();
}

Result<Reply> Conn::Read(const Context& ctx, std::optional<Clock::time_point> deadline, bool keep_on_cancel) {
  if (broken_) return Fail(ProtocolError("connection is broken"));
  if (Error e = ctx.Err()) return e;
  CancelCallback watch = ctx.OnCancel([w = wake_] { w->Signal(); });
  auto r = ReadReply(ctx, deadline);
  if (!r.ok()) {
    // Only a Context cancel or deadline can leave the connection usable, and only when not shut
    // down; ErrTimeout from the call's own deadline, or any other failure, marks it broken.
    bool ctx_ended = r.error() == ErrCanceled || r.error() == ErrDeadlineExceeded;
    if (keep_on_cancel && ctx_ended && !closed_) return r.error();
    return Fail(r.error());
  }
  return r;
}

Result<Reply> Conn::Roundtrip(const Context& ctx, std::string_view request,
                              std::optional<Clock::time_point> deadline) {
  if (broken_) return Fail(ProtocolError("connection is broken"));
  if (Error e = ctx.Err()) return e;  // nothing sent: the connection stays in step
  CancelCallback watch = ctx.OnCancel([w = wake_] { w->Signal(); });
  // Any failure after writing starts breaks the connection, because a late reply would otherwise
  // be read as the answer to the next command.
  if (Error e = WriteAll(ctx, request, deadline)) return Fail(e);
  auto r = ReadReply(ctx, deadline);
  if (!r.ok()) return Fail(r.error());
  return r;
}

bool Conn::Reusable() {
  // A zero-timeout poll that finds nothing readable means the connection is idle and reusable.
  if (broken_ || closed_ || in_pos_ != in_.size() || parser_.InReply()) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if (ssl_ == nullptr) return false;  // EOF or bytes nobody asked for
  // Under TLS the bytes may be a post-handshake record (a session ticket)
  // that carries no data; let OpenSSL look.
  ERR_clear_error();
  char c;
  std::size_t got = 0;
  // The peek makes OpenSSL process pending records. WANT_READ means they held no application data,
  // so the connection is still idle; data, EOF or an error makes it not reusable.
  int rc = SSL_peek_ex(ssl_, &c, 1, &got);
  int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  ERR_clear_error();
  return rc != 1 && err == SSL_ERROR_WANT_READ;
}

}  // namespace selvarinth::redis
