/*
 * Tests New and NewS3 through a fixture that gives each test a fresh temporary directory and
 * removes it afterwards. Backend names must match exactly, and refused names are quoted in the
 * error, control characters included. S3 settings are checked without any connection and without
 * creating the local root. An unreachable endpoint first shows as a transport error from Get and
 * Put.
 */
#include "internal/storage/storage.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace selvarinth::storage {
namespace {

namespace fs = std::filesystem;

class NewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selvarinth-storagetest-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl holds the created directory's name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(NewTest, PicksTheBackendByExactName) {
  for (std::string_view name : {"", "local"}) {
    // Each name gets its own root, so finding the file under root- proves that the empty name also
    // chose the local backend.
    std::string root = dir_ + "/root-" + std::string(name);
    auto b = New(name, root, "", "", "", "", "", false);
    ASSERT_TRUE(b.ok()) << name << ": " << b.error().message();
    auto src = StringReader("bytes");
    ASSERT_FALSE((*b)->Put(Context(), "k", *src, 5, ""));
    EXPECT_TRUE(fs::exists(root + "/k")) << name;
  }
  struct Case {
    std::string_view name;
    const char* want;
  } refused[] = {
      {"S3", "storage: unknown backend \"S3\" (want local|s3)"},
      {"Local", "storage: unknown backend \"Local\" (want local|s3)"},
      {"local ", "storage: unknown backend \"local \" (want local|s3)"},
      {"gcs\n", "storage: unknown backend \"gcs\\n\" (want local|s3)"},
  };
  for (const auto& c : refused) {
    // The S3 settings here are valid, so each failure can only come from the backend name.
    auto b = New(c.name, dir_, "127.0.0.1:9000", "b", "k", "s", "", false);
    ASSERT_FALSE(b.ok()) << c.name;
    EXPECT_EQ(b.error().message(), c.want);
  }
}

TEST_F(NewTest, S3SettingsAreCheckedWithoutTraffic) {
  struct Case {
    std::string_view endpoint, bucket;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"", "media", "storage: s3 endpoint and bucket are required"},
      {"127.0.0.1:9000", "", "storage: s3 endpoint and bucket are required"},
      {"http://127.0.0.1:9000", "media",
       "storage: s3 client: endpoint \"http://127.0.0.1:9000\" is not host or host:port (no scheme, no path)"},
      {"minio.internal/s3", "media",
       "storage: s3 client: endpoint \"minio.internal/s3\" is not host or host:port (no scheme, no path)"},
      {"host:99999", "media", "storage: s3 client: endpoint \"host:99999\" is not host or host:port (no scheme, no path)"},
      {"host\r\nX-Evil: 1", "media",
       "storage: s3 client: endpoint \"host\\r\\nX-Evil: 1\" is not host or host:port (no scheme, no path)"},
      // Nothing listens on port 1: building must not connect.
      {"127.0.0.1:1", "media", nullptr},
      {"[::1]:1", "media", nullptr},
      {"s3.eu-central-1.amazonaws.com", "media", nullptr},
  };
  for (const auto& c : cases) {
    // The local root is a path that must never be made, which the check after the loop confirms.
    auto b = New("s3", dir_ + "/unused", c.endpoint, c.bucket, "key", "secret", "", false);
    if (c.want == nullptr) {
      EXPECT_TRUE(b.ok()) << c.endpoint << ": " << b.error().message();
    } else {
      ASSERT_FALSE(b.ok()) << c.endpoint;
      EXPECT_EQ(b.error().message(), c.want);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/unused"));
}

// The first operation shows an unreachable endpoint, as a transport error.
TEST_F(NewTest, UnreachableS3FailsAtFirstUse) {
  auto b = NewS3("127.0.0.1:1", "media", "key", "secret", "", false);
  ASSERT_TRUE(b.ok());
  // The deadline bounds the test if the transport hangs instead of failing quickly.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
  auto got = (*b)->Get(ctx, "t/x");
  ASSERT_FALSE(got.ok());
  // The prefix shows that Get of "t/x" on bucket "media" goes out as a plain-http, path-style GET,
  // because use_ssl is false.
  EXPECT_TRUE(got.error().message().starts_with("storage: s3 get stat: GET http://127.0.0.1:1/media/t/x: "))
      << got.error().message();
  auto src = StringReader("x");
  Error err = (*b)->Put(ctx, "t/x", *src, 1, "");
  EXPECT_TRUE(err.message().starts_with("storage: s3 put: PUT http://127.0.0.1:1/media/t/x: ")) << err.message();
  cancel();
}

}  // namespace
}  // namespace selvarinth::storage
