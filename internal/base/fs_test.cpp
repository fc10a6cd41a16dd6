/*
 * Runs MkdirAll inside a fresh temporary directory, then checks the three DirName cases.
 */
#include "internal/base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace selvarinth {
namespace {

TEST(MkdirAll, MakesParentsAcceptsExistingAndRefusesFiles) {
  char tmpl[] = "/tmp/selvarinth-fs-test-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string deep = root + "/a/b/c";
  EXPECT_FALSE(MkdirAll(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll(deep));  // again: fine
  std::ofstream(root + "/file") << "x";
  // The error names the parent path: the recursion reaches root + "/file", finds a regular file
  // and reports ENOTDIR before "sub" is attempted.
  Error err = MkdirAll(root + "/file/sub");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + root + "/file: Not a directory");
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a"), ".");
  // Removes the temporary tree.
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace selvarinth
