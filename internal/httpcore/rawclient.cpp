/*
 * Implements the test client on blocking sockets: Dial resolves and connects, Send writes every
 * byte, and Read parses one response from buf_, which Fill tops up one recv at a time, each wait
 * bounded by timeout_ms_ through poll. Bytes read past the end of one response stay in buf_ for
 * the next Read on the same connection. Do wraps one dial, send and read with Connection: close.
 */
#include "internal/httpcore/rawclient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace selvarinth::httpcore::rawclient {

Result<Conn> Conn::Dial(std::string_view addr, int timeout_ms) {
  // The last colon splits host from port, so "[::1]:8080" gives host "[::1]" and port "8080"; the
  // brackets are then removed for getaddrinfo, and an empty host such as ":8080" means 127.0.0.1.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error::New("rawclient: address without port");
  std::string host(addr.substr(0, colon)), port(addr.substr(colon + 1));
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Errorf("rawclient: resolve: {}", gai_strerror(rc));
  }
  int fd = -1;
  // Each resolved address is tried in turn; the first successful connect wins and sockets that
  // failed are closed.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Errorf("rawclient: connect {}: {}", addr, std::strerror(errno));
  return Conn(fd, timeout_ms);
}

// Setting the source's fd_ to -1 keeps its destructor from closing the socket the new Conn now
// owns.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), timeout_ms_(o.timeout_ms_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Error Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop on the remaining bytes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errorf("rawclient: send: {}", std::strerror(errno));
    bytes.remove_prefix(std::size_t(n));
  }
  return Error();
}

Error Conn::Fill() {
  pollfd p{fd_, POLLIN, 0};
  // Each wait is bounded by timeout_ms_, though a whole line or body can take several waits.
  int rc = ::poll(&p, 1, timeout_ms_);
  if (rc == 0) return Error::New("rawclient: timeout");
  if (rc < 0) return Errorf("rawclient: poll: {}", std::strerror(errno));
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // A zero-byte recv means the peer closed; it is reported as an error so callers stop reading.
  if (n == 0) return Error::New("rawclient: connection closed");
  if (n < 0) return Errorf("rawclient: recv: {}", std::strerror(errno));
  buf_.append(tmp, std::size_t(n));
  return Error();
}

Result<std::string> Conn::ReadLine() {
  while (true) {
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (auto err = Fill()) return err;
  }
}

Error Conn::ReadExactly(std::size_t n, std::string& out) {
  while (buf_.size() < n) {
    if (auto err = Fill()) return err;
  }
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return Error();
}

Result<Response> Conn::Read(bool head) {
  Response resp;
  auto status_line = ReadLine();
  if (!status_line.ok()) return status_line.error();
  // Twelve characters is the minimum for "HTTP/1.x NNN", and the status digits start at index 9:
  // "HTTP/1.1 404 Not Found" gives 404.
  if (status_line->size() < 12 || !status_line->starts_with("HTTP/1.")) {
    return Errorf("rawclient: bad status line {:?}", *status_line);
  }
  resp.status = std::stoi(status_line->substr(9, 3));
  while (true) {
    auto line = ReadLine();
    if (!line.ok()) return line.error();
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) return Errorf("rawclient: bad header line {:?}", *line);
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    resp.header.Add(line->substr(0, colon), value);
  }
  // These responses carry no body, so trying to read one would block until the timeout.
  bool no_body = head || resp.status == 204 || resp.status == 304 || resp.status / 100 == 1;
  if (no_body) return resp;
  if (EqualFold(resp.header.Get("Transfer-Encoding"), "chunked")) {
    while (true) {
      auto size_line = ReadLine();
      if (!size_line.ok()) return size_line.error();
      // The chunk size line is hex, so "1a" means 26 bytes; a zero-size chunk ends the body and
      // one more line is read after it.
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        auto trailer = ReadLine();
        if (!trailer.ok()) return trailer.error();
        break;
      }
      if (auto err = ReadExactly(size, resp.body)) return err;
      std::string crlf;
      // Each chunk's data is followed by CRLF, which is read and discarded.
      if (auto err = ReadExactly(2, crlf)) return err;
    }
  } else if (resp.header.Has("Content-Length")) {
    if (auto err = ReadExactly(std::stoul(std::string(resp.header.Get("Content-Length"))), resp.body)) return err;
  } else {
    // With neither length nor chunking, the body runs until Fill fails, normally when the server
    // closes, and everything buffered becomes the body.
    while (!Fill()) {
    }
    resp.body = std::move(buf_);
    buf_.clear();
  }
  return resp;
}

bool Conn::ClosedByPeer(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout returns false, and so does data waiting to be read; the peek leaves that data in the
  // socket.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

Result<Response> Do(std::string_view addr, std::string_view method, std::string_view target,
                    std::string_view header_lines, std::string_view body) {
  auto conn = Conn::Dial(addr);
  if (!conn.ok()) return conn.error();
  // Host is fixed and Connection: close asks the server to close after answering; header_lines
  // must end each line in CRLF, since only the blank line is appended.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\nConnection: close\r\n{}", method, target, header_lines);
  if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req.append(body);
  if (auto err = conn->Send(req)) return err;
  return conn->Read(method == "HEAD");
}

}  // namespace selvarinth::httpcore::rawclient
