// Test helpers for the API routes: a Server on a free loopback port, and
// reading JSON answers.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/httpcore/rawclient.h"
#include "internal/httpserver/server.h"

namespace selvarinth::httpserver::apitest {

// A Server running on a free loopback port for the life of the object.
class Running {
 public:
  explicit Running(Deps deps);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  std::string addr();

 private:
  std::mutex mu_;
  std::string addr_;
  std::unique_ptr<Server> server_;
  CancelFunc cancel_;
  std::thread thread_;
};

// The answer's body as a JSON object (empty when it is not one).
boost::json::object Body(const httpcore::rawclient::Response& r);
// A text member of the answer's body, or "".
std::string Member(const httpcore::rawclient::Response& r, const char* name);
// True when `s` is `n` characters of URL-safe base64.
bool IsURLBase64(std::string_view s, std::size_t n);

}  // namespace selvarinth::httpserver::apitest
