/*
 * Starts a Server from Deps on a free loopback port and learns its address from its own log: the
 * logger's sink scans each line for "http server listening" and stores that JSON line's addr
 * member under mu_. Run gets a cancelable context on a background thread; the constructor polls up
 * to 500 × 10ms for the address, and the destructor cancels and joins.
 */
#include "internal/httpserver/apitest.h"

#include <gtest/gtest.h>

namespace selvarinth::httpserver::apitest {

using namespace std::chrono_literals;

Running::Running(Deps deps) {
  auto logger = logging::New("info", "json", [this](std::string_view l) {
    std::lock_guard lock(mu_);
    if (l.find("http server listening") != std::string_view::npos) {
      addr_ = std::string(boost::json::parse(l).as_object().at("addr").as_string());
    }
  });
  server_ = New("127.0.0.1:0", *logger, std::move(deps));
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx] { EXPECT_TRUE(server_->Run(ctx).ok()); });
  for (int i = 0; i < 500 && addr().empty(); ++i) std::this_thread::sleep_for(10ms);
}

Running::~Running() {
  cancel_();
  thread_.join();
}

std::string Running::addr() {
  std::lock_guard lock(mu_);
  return addr_;
}

boost::json::object Body(const httpcore::rawclient::Response& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

std::string Member(const httpcore::rawclient::Response& r, const char* name) {
  auto o = Body(r);
  auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Accepts only the unpadded URL-safe alphabet, so '=' fails.
bool IsURLBase64(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                              std::string_view::npos;
}

}  // namespace selvarinth::httpserver::apitest
