/*
 * Table tests for keyExt and sourceKey. The keyExt cases show that only the text after the last
 * slash is searched, and that a query string stays attached to the extension. The sourceKey case
 * pins the layout of a storage key.
 */
#include <gtest/gtest.h>

#include "internal/ingest/service.h"

namespace selvarinth::ingest {
namespace {

TEST(KeyExt, TakesTheLastDotUnlessASlashComesFirst) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"clip.MP4", ".MP4"},
      {"archive.tar.gz", ".gz"},
      {"dir.v2/clip", ".bin"},
      {"", ".bin"},
      {"noext", ".bin"},
      {"ends.", "."},
      {"clip.mp4?sig=abc", ".mp4?sig=abc"},
      {"clip.mp4?next=/x", ".bin"},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyExt(c.name), c.ext) << c.name;
}

TEST(SourceKey, Layout) {
  auto t = db::Uuid::Parse("11111111-2222-4333-8444-555555555555").value();
  auto a = db::Uuid::Parse("AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();
  // The mixed-case asset id comes out lowercased in the key.
  EXPECT_EQ(sourceKey(t, a, ".mp4"),
            "t/11111111-2222-4333-8444-555555555555/assets/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/source.mp4");
}

}  // namespace
}  // namespace selvarinth::ingest
