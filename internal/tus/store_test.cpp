/*
 * Exercises the file store on a real scratch directory that each test creates and deletes, so
 * every check looks at actual files and modes. Directory setup and id checks come first, then one
 * upload goes through create, load, save and remove, and last the sidecar decoder gets a good
 * document and damaged copies of it, each of which must be refused.
 */
#include "internal/tus/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace selvarinth::tus {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under the system temp path for one test; the destructor removes it with
// everything inside, so no test sees another's files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "selvarinth-tus-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself and returns that buffer, so the
    // path names a new, uniquely named directory.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FileStore, OpenMakesTheDirectoryWithParents) {
  TempDir tmp;
  std::string dir = tmp.path() + "/a/b/uploads";
  auto store = FileStore::Open(dir);
  ASSERT_TRUE(store.ok()) << store.error().message();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The expected mode is 0755 with the process umask bits cleared; the lambda reads the umask by
  // setting it to zero and putting the old value back. With umask 022 both sides are 0755, with
  // 077 they are 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // dir() must equal the canonical path, so the store holds the resolved absolute path rather than
  // the string it was given.
  EXPECT_EQ(store->dir(), fs::canonical(dir).string());

  // A plain file where a directory is wanted must make Open fail, both for that path and for a
  // path beneath it.
  std::ofstream(tmp.path() + "/file") << "x";
  EXPECT_FALSE(FileStore::Open(tmp.path() + "/file").ok());
  EXPECT_FALSE(FileStore::Open(tmp.path() + "/file/below").ok());
}

TEST(FileStore, ValidIDs) {
  EXPECT_TRUE(FileStore::ValidID("0123456789abcdef0123456789abcdef"));
  // Refused: empty, 31 and 33 digits, upper case, a traversal path of the right length, a trailing
  // slash or dot, and 32 characters ending in a NUL that the explicit length keeps.
  for (const std::string& bad : std::vector<std::string>{"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "../../../../../../../../etc/passw",
                          "0123456789abcdef0123456789abcde/", "0123456789abcdef0123456789abcde.",
                          std::string("0123456789abcdef0123456789abcde\0", 32)}) {
    EXPECT_FALSE(FileStore::ValidID(bad)) << bad;
  }
}

TEST(FileStore, CreateLoadSaveRemove) {
  TempDir tmp;
  auto store = FileStore::Open(tmp.path());
  ASSERT_TRUE(store.ok());

  Upload u;
  // A comma, a space and three raw bytes with an embedded zero show that metadata values survive
  // the sidecar encoding byte for byte.
  u.metadata = {{"filename", "a,b c.mp4"}, {"bin", std::string("\xff\x00\xfe", 3)}};
  u.owner = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  u.partial = true;
  auto created = store->Create(u);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(FileStore::ValidID(created->id));
  EXPECT_TRUE(fs::exists(store->DataPath(created->id)));
  // A new upload's data file exists and is empty before any bytes arrive.
  EXPECT_EQ(fs::file_size(store->DataPath(created->id)), 0u);

  auto loaded = store->Load(created->id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->size, std::nullopt);  // deferred
  EXPECT_EQ(loaded->metadata, u.metadata);
  EXPECT_EQ(loaded->owner, u.owner);
  EXPECT_TRUE(loaded->partial);
  EXPECT_FALSE(loaded->final);

  loaded->size = 10;
  loaded->offset = 4;
  // Save returns an Error that tests true only on failure, so ASSERT_FALSE means it succeeded.
  ASSERT_FALSE(store->Save(*loaded));
  auto again = store->Load(created->id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size, 10);
  EXPECT_EQ(again->offset, 4);
  // Offset 4 of size 10 is not complete; Complete needs a known size and an offset equal to it.
  EXPECT_FALSE(again->Complete());
  // Nothing but the two files of the upload is left behind by the saves.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);

  ASSERT_FALSE(store->Remove(created->id));
  EXPECT_FALSE(fs::exists(store->DataPath(created->id)));
  EXPECT_FALSE(fs::exists(store->InfoPath(created->id)));
  EXPECT_TRUE(store->Load(created->id).error().Is(ErrUploadNotFound));
  EXPECT_FALSE(store->Remove(created->id));  // already gone is no error
}

TEST(DecodeInfo, RefusesDamagedSidecars) {
  Upload u;
  u.id = "0123456789abcdef0123456789abcdef";
  u.size = 5;
  u.offset = 5;
  u.owner = "t";
  u.final = true;
  u.partials = {"fedcba9876543210fedcba9876543210"};
  std::string good = EncodeInfo(u, "/x/" + u.id);
  auto back = DecodeInfo(good);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->partials, u.partials);
  EXPECT_TRUE(back->Complete());

  // Returns the good document with the first match of `from` replaced; the EXPECT_NE flags a
  // pattern the encoder no longer writes, which would otherwise leave that case testing an
  // undamaged copy.
  auto replace = [&](std::string from, std::string to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Each copy breaks one rule: not an object, truncated, offset negative or past the size, a wrong
  // JSON type, an invalid id, or a metadata value that is not base64.
  const std::string damaged[] = {
      "", "[]", "{", good.substr(0, good.size() / 2),
      replace("\"offset\":5", "\"offset\":-1"),
      replace("\"offset\":5", "\"offset\":6"),  // past the size
      replace("\"offset\":5", "\"offset\":\"5\""),
      replace("\"id\":\"0123456789abcdef0123456789abcdef\"", "\"id\":\"../x\""),
      replace("\"fedcba9876543210fedcba9876543210\"", "\"../../etc\""),
      replace("\"is_final\":true", "\"is_final\":1"),
      replace("\"metadata\":{}", "\"metadata\":{\"a\":\"!!\"}"),
      replace("\"owner\":\"t\"", "\"owner\":7"),
  };
  for (const auto& text : damaged) EXPECT_FALSE(DecodeInfo(text).ok()) << text;
}

}  // namespace
}  // namespace selvarinth::tus
