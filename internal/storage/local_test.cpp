#include "internal/storage/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "internal/storage/storage.h"

namespace selvarinth::storage {
namespace {

namespace fs = std::filesystem;

TEST(Resolve, CleansLexicallyAndKeepsKeysInsideTheRoot) {
  struct Case {
    std::string_view root, key;
    const char* want;  // nullptr: refused as escaping
  } cases[] = {
      {"/srv/store", "a/../b", "/srv/store/b"},
      {"/srv/store", "", "/srv/store"},
      {"/srv/store", "t/x/assets/y/hls/seg_000.ts", "/srv/store/t/x/assets/y/hls/seg_000.ts"},
      {"/srv/store", "a//b/./c/", "/srv/store/a/b/c"},
      {"/srv/store", "/etc/passwd", "/srv/store/etc/passwd"},
      {"/srv/store", "x/..", "/srv/store"},
      {"/srv/store", "../store/x", "/srv/store/x"},
      {"/srv/store", "../x", nullptr},
      {"/srv/store", "..", nullptr},
      {"/srv/store", "a/../../x", nullptr},
      {"/srv/store", "../storeX/y", nullptr},  // shares the root's text, not its folder
      {"/srv/store", "a/b/../../../../../etc/passwd", nullptr},
      {"/", "../x", "/x"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.root, c.key);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.key;
    } else {
      ASSERT_FALSE(got.ok()) << c.key << " -> " << *got;
      EXPECT_EQ(got.error().message(), "storage: key escapes root: " + Quote(c.key));
    }
  }
}

TEST(Resolve, RefusesKeysWithNul) {
  auto got = resolve("/srv/store", std::string_view("a\0/../../x", 10));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "storage: invalid key: \"a\\x00/../../x\"");
}

// Yields `data` in pieces of `chunk` bytes, calling `midway` once after
// the first piece, then fails with `fail` if set, else ends.
class ScriptedReader final : public Reader {
 public:
  ScriptedReader(std::string data, std::size_t chunk, Error fail = {}, std::function<void()> midway = {})
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail)), midway_(std::move(midway)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ > 0 && midway_) std::exchange(midway_, nullptr)();
    if (pos_ == data_.size()) {
      if (fail_) return fail_;
      return std::size_t{0};
    }
    std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override { return {}; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  Error fail_;
  std::function<void()> midway_;
};

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selvarinth-storagetest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/store";
    auto b = NewLocal(root_);
    ASSERT_TRUE(b.ok()) << b.error().message();
    store_ = std::move(*b);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Error PutString(std::string_view key, std::string data) {
    auto r = StringReader(std::move(data));
    return store_->Put(ctx_, key, *r, -1, "application/octet-stream");
  }
  Result<std::string> GetString(std::string_view key) {
    auto r = store_->Get(ctx_, key);
    if (!r.ok()) return r.error();
    auto data = ReadAll(**r);
    EXPECT_FALSE((*r)->Close());
    return data;
  }
  // Files below root_ other than the objects themselves.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().filename().string().starts_with("selvarinth-put-")) out.push_back(e.path());
    }
    return out;
  }

  Context ctx_;
  std::string dir_, root_;
  BackendPtr store_;
};

TEST_F(LocalTest, PutThenGetRoundTripsBytes) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string key = "t/0b5c/assets/9f1e/source.mp4";
  ASSERT_FALSE(PutString(key, data));
  EXPECT_EQ(Slurp(root_ + "/" + key), data);
  auto got = GetString(key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(LocalTest, PutReplacesAnExistingObjectWhole) {
  ASSERT_FALSE(PutString("a/b", std::string(10000, 'o')));
  ASSERT_FALSE(PutString("a/b", "new"));
  auto got = GetString("a/b");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "new");
}

TEST_F(LocalTest, NewFilesGetMode0666LessTheUmask) {
  mode_t old = ::umask(022);
  Error err = PutString("m", "x");
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LocalTest, MissingObjectsAreErrNotFoundWithoutStream) {
  ASSERT_FALSE(PutString("t/a/file", "x"));
  for (std::string_view key : {"nope", "t/a/other", "t/a/file/below", "t/a", ""}) {
    auto got = store_->Get(ctx_, key);
    ASSERT_FALSE(got.ok()) << key;
    EXPECT_TRUE(got.error() == ErrNotFound) << key << ": " << got.error().message();
    auto info = store_->Stat(ctx_, key);
    ASSERT_FALSE(info.ok()) << key;
    EXPECT_TRUE(info.error() == ErrNotFound) << key;
  }
  EXPECT_EQ(ErrNotFound.message(), "storage: object not found");
}

TEST_F(LocalTest, EscapingKeysAreRefusedBeforeTheFileSystemIsTouched) {
  auto r = StringReader("x");
  Error err = store_->Put(ctx_, "../outside/x", *r, 1, "");
  EXPECT_EQ(err.message(), "storage: key escapes root: \"../outside/x\"");
  EXPECT_FALSE(fs::exists(dir_ + "/outside"));
  std::ofstream(dir_ + "/secret") << "s";
  EXPECT_EQ(store_->Get(ctx_, "../secret").error().message(), "storage: key escapes root: \"../secret\"");
  EXPECT_EQ(store_->Stat(ctx_, "../secret").error().message(), "storage: key escapes root: \"../secret\"");
  EXPECT_EQ(store_->Delete(ctx_, "../secret").message(), "storage: key escapes root: \"../secret\"");
  EXPECT_TRUE(fs::exists(dir_ + "/secret"));
  EXPECT_FALSE(store_->List(ctx_, "../").ok());

  // Keys naming the root itself are no objects either.
  for (std::string_view key : {"", "x/.."}) {
    auto src = StringReader("x");
    EXPECT_EQ(store_->Put(ctx_, key, *src, 1, "").message(), "storage: create: key " + Quote(key) + " names the root");
  }
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir_)) beside.push_back(e.path().filename());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"secret", "store"}));
}

TEST_F(LocalTest, FailingSourceLeavesThePreviousObjectAndNoTemporaryFile) {
  ASSERT_FALSE(PutString("k", "old content"));
  const Error boom = Error::New("boom");
  ScriptedReader src(std::string(5000, 'n'), 1000, boom);
  Error err = store_->Put(ctx_, "k", src, 5000, "");
  EXPECT_EQ(err.message(), "storage: write: boom");
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(*GetString("k"), "old content");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(LocalTest, ReadersNeverSeeAPartlyWrittenObject) {
  ASSERT_FALSE(PutString("seg.ts", "old"));
  Result<std::string> during = Error::New("not read");
  ScriptedReader src(std::string(4096, 'N'), 1024, {}, [&] { during = GetString("seg.ts"); });
  ASSERT_FALSE(store_->Put(ctx_, "seg.ts", src, -1, ""));
  ASSERT_TRUE(during.ok()) << during.error().message();
  EXPECT_EQ(*during, "old");
  EXPECT_EQ(*GetString("seg.ts"), std::string(4096, 'N'));
}

TEST_F(LocalTest, CancelledPutStopsAndKeepsThePreviousObject) {
  ASSERT_FALSE(PutString("k", "old"));
  auto [ctx, cancel] = WithCancel(Context());
  ScriptedReader src(std::string(1 << 22, 'n'), 1 << 16, {}, [c = cancel] { c(); });
  Error err = store_->Put(ctx, "k", src, -1, "");
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_EQ(err.message(), "storage: write: context canceled");
  EXPECT_EQ(*GetString("k"), "old");
  EXPECT_TRUE(TempFiles().empty());
}

// A file source is copied from its current offset, like any stream.
TEST_F(LocalTest, FileSourceIsCopiedFromItsCurrentOffset) {
  std::string src_path = dir_ + "/src.bin";
  std::string data;
  for (int i = 0; i < (3 << 20) + 17; ++i) data.push_back(static_cast<char>(i % 251));
  std::ofstream(src_path, std::ios::binary) << data;
  auto file = OpenFile(src_path);
  ASSERT_TRUE(file.ok());
  char skip[100];
  ASSERT_EQ(*(*file)->Read(skip, sizeof skip), sizeof skip);
  ASSERT_FALSE(store_->Put(ctx_, "t/copy", **file, -1, ""));
  EXPECT_EQ(*GetString("t/copy"), data.substr(100));
  // The source was read to its end.
  EXPECT_EQ(*(*file)->Read(skip, sizeof skip), 0u);
}

TEST_F(LocalTest, StatDeleteAndList) {
  for (const char* key : {"t/a/hls/index.m3u8", "t/a/hls/seg_001.ts", "t/a/hls/seg_000.ts", "t/ab/x", "t/b/y", "top"}) {
    ASSERT_FALSE(PutString(key, key));
  }
  // A leftover temporary file of an interrupted Put is not an object.
  std::ofstream(root_ + "/t/a/hls/selvarinth-put-0123456789abcdef") << "partial";

  auto info = store_->Stat(ctx_, "t/a/hls/seg_000.ts");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Key, "t/a/hls/seg_000.ts");
  EXPECT_EQ(info->Size, 18);
  EXPECT_FALSE(info->ETag.empty());
  auto age = std::chrono::system_clock::now() - info->LastModified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));

  struct Case {
    std::string_view prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"t/a/hls/", {"t/a/hls/index.m3u8", "t/a/hls/seg_000.ts", "t/a/hls/seg_001.ts"}},
      {"t/a/hls/seg", {"t/a/hls/seg_000.ts", "t/a/hls/seg_001.ts"}},
      {"t/a", {"t/a/hls/index.m3u8", "t/a/hls/seg_000.ts", "t/a/hls/seg_001.ts", "t/ab/x"}},
      {"", {"t/a/hls/index.m3u8", "t/a/hls/seg_000.ts", "t/a/hls/seg_001.ts", "t/ab/x", "t/b/y", "top"}},
      {"t/zzz/", {}},
      {"top", {"top"}},
  };
  for (const auto& c : cases) {
    auto keys = store_->List(ctx_, c.prefix);
    ASSERT_TRUE(keys.ok()) << c.prefix;
    EXPECT_EQ(*keys, c.want) << c.prefix;
  }

  ASSERT_FALSE(store_->Delete(ctx_, "t/a/hls/seg_000.ts"));
  EXPECT_TRUE(store_->Get(ctx_, "t/a/hls/seg_000.ts").error() == ErrNotFound);
  EXPECT_TRUE(store_->Delete(ctx_, "t/a/hls/seg_000.ts") == ErrNotFound);
  EXPECT_TRUE(store_->Delete(ctx_, "t/a/hls") == ErrNotFound);  // folders are no objects
  EXPECT_TRUE(fs::is_directory(root_ + "/t/a/hls"));
  EXPECT_FALSE(store_->PresignGet(ctx_, "top", std::chrono::minutes(5)).ok());
}

TEST(NewLocal, RelativeRootIsFixedAtCreation) {
  char tmpl[] = "/tmp/selvarinth-storagetest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  fs::create_directories(dir + "/first");
  fs::create_directories(dir + "/second");
  auto old = fs::current_path();
  fs::current_path(dir + "/first");
  auto store = NewLocal("./var/../var/storage");
  fs::current_path(dir + "/second");
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE(fs::is_directory(dir + "/first/var/storage"));
  auto r = StringReader("x");
  EXPECT_FALSE((*store)->Put(Context(), "k", *r, 1, ""));
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(dir + "/first/var/storage/k"));
  EXPECT_FALSE(fs::exists(dir + "/second/var"));
  fs::remove_all(dir);
}

TEST(NewLocal, RootThatCannotBeCreatedFails) {
  char tmpl[] = "/tmp/selvarinth-storagetest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/file") << "x";
  auto store = NewLocal(dir + "/file/store");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "storage: create root: mkdir " + dir + "/file: Not a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace selvarinth::storage
