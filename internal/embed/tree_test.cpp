/*
 * Checks Find, IsFolder and Sub against embedTestTree, a generated tree of three files, two of
 * them under assets.
 */
#include "internal/embed/tree.h"

#include <gtest/gtest.h>

const selvarinth::embed::Tree& embedTestTree();

namespace selvarinth::embed {
namespace {

TEST(EmbedTree, GeneratedTreeHoldsFilesByteForByte) {
  const Tree& tree = embedTestTree();
  ASSERT_EQ(tree.entries().size(), 3u);
  EXPECT_EQ(tree.Find("index.html").value(), "<!doctype html><title>t</title>\n");
  EXPECT_EQ(tree.Find("assets/app.js").value(), "console.log(\"a & b\");\n");
  EXPECT_EQ(tree.Find("assets/empty.txt").value(), "");
  // A folder path is not a file, so Find gives nothing.
  EXPECT_FALSE(tree.Find("assets").has_value());
  EXPECT_FALSE(tree.Find("missing.js").has_value());
}

TEST(EmbedTree, FoldersAreImpliedByPaths) {
  const Tree& tree = embedTestTree();
  EXPECT_TRUE(tree.IsFolder(""));
  EXPECT_TRUE(tree.IsFolder("assets"));
  EXPECT_TRUE(tree.IsFolder("assets/"));
  EXPECT_FALSE(tree.IsFolder("asset"));  // a name prefix is not a folder
  EXPECT_FALSE(tree.IsFolder("index.html"));
  // An empty tree has no root folder.
  EXPECT_FALSE(Tree().IsFolder(""));
}

TEST(EmbedTree, SubTreeIsRelativeToItsFolder) {
  Tree sub = embedTestTree().Sub("assets");
  ASSERT_EQ(sub.entries().size(), 2u);
  EXPECT_EQ(sub.Find("app.js").value(), "console.log(\"a & b\");\n");
  // An absent folder gives an empty tree, not an error.
  EXPECT_TRUE(embedTestTree().Sub("nothing").empty());
}

}  // namespace
}  // namespace selvarinth::embed
