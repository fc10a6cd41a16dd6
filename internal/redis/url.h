// Where and how the client connects, read from a Redis URL:
//
//   redis://[user[:password]@]host[:port][/db][?option=value&...]
//   rediss://...   the same over TLS (server certificate and host name are
//                  checked against the system's trusted CAs; OpenSSL's
//                  SSL_CERT_FILE / SSL_CERT_DIR point it at other ones)
//
// Port 6379 and database 0 by default. User and password are percent-
// decoded; a password alone authenticates the default user. Options:
// pool_size (connections shared by ordinary commands), dial_timeout and
// read_timeout (durations such as "5s" or "250ms"). Thread-safety: values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace selvarinth::redis {

struct Options {
  bool tls = false;
  std::string host;  // name or address, IPv6 without brackets
  std::uint16_t port = 6379;
  std::string username;  // empty: the default user
  std::string password;  // empty with an empty username: no AUTH
  int db = 0;

  // Connections for ordinary commands; 0 means 10 per CPU. Blocking reads
  // and subscriptions use connections of their own beyond this number.
  int pool_size = 0;
  // Connecting, the TLS handshake and AUTH/SELECT together.
  Duration dial_timeout = std::chrono::seconds(5);
  // Waiting for one command's reply (a blocking command gets its block time
  // on top). The caller's context can only shorten it.
  Duration read_timeout = std::chrono::seconds(10);

  // PEM file of CAs trusted for TLS instead of the system's; not settable
  // from the URL.
  std::string tls_ca_file;
};

// Parses a URL of the form above. The error says what is wrong, without
// the URL's password.
Result<Options> ParseURL(std::string_view url);

}  // namespace selvarinth::redis
