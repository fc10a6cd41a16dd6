// Shared by the tests of this package: a client on the test server's
// database of this package, names no other test program uses, and ACL
// users for authentication and permission cases (ACL users are global to
// the server, so each is unique to its test and removed afterwards).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/redis/client.h"
#include "internal/testutil/env.h"

namespace selvarinth::redis {

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testutil::RedisURL(1);
    auto c = Connect(Context(), url_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
  }

  void TearDown() override {
    for (const std::string& user : users_) (void)client_->Do(Context(), {"ACL", "DELUSER", user});
  }

  // A name unique to this process and call.
  static std::string Unique(const std::string& what) {
    static std::atomic<int> n{0};
    return "selvarinth-test:" + what + ":" + std::to_string(::getpid()) + ":" + std::to_string(++n);
  }

  // Creates an ACL user with `password` and the given rules on top of
  // "on"; returns its name.
  std::string AddUser(const std::string& password, std::vector<std::string> rules) {
    std::string name = Unique("user");
    std::replace(name.begin(), name.end(), ':', '-');  // ':' would end the user part of a URL
    std::vector<std::string> args{"ACL", "SETUSER", name, "on", ">" + password};
    args.insert(args.end(), rules.begin(), rules.end());
    auto r = client_->Do(Context(), args);
    EXPECT_TRUE(r.ok()) << r.error().message();
    users_.push_back(name);
    return name;
  }

  // The test server's URL for this package with `userinfo` ("user:pass")
  // inserted.
  std::string URLWithUser(const std::string& userinfo) const {
    std::string url = url_;
    url.insert(url.find("://") + 3, userinfo + "@");
    return url;
  }

  std::string url_;
  std::unique_ptr<Client> client_;
  std::vector<std::string> users_;
};

}  // namespace selvarinth::redis
