// A read-only file tree compiled into a program (see selvarinth_embed in
// cmake/Selvarinth.cmake). Folders are implied by the file paths.
// Thread-safe: a Tree never changes after construction; copies are cheap
// enough for start-up use (the file bytes themselves are never copied).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvarinth::embed {

// One compiled-in file, as the generated source lists it.
struct File {
  const char* path;  // relative, "/"-separated, no leading "/"
  const char* data;
  std::size_t size;
};

class Tree {
 public:
  struct Entry {
    std::string path;
    std::string_view data;
  };

  Tree() = default;
  // `files` may come in any order; their bytes must outlive the tree.
  Tree(const File* files, std::size_t count);
  explicit Tree(std::vector<Entry> entries);

  // The bytes of the file at `path` ("a/b.txt"), or nothing.
  std::optional<std::string_view> Find(std::string_view path) const;
  // True when `path` names a folder (a prefix of some file path). The empty
  // path is the root folder and exists when the tree has any file.
  bool IsFolder(std::string_view path) const;
  // The subtree below `folder`, paths relative to it; empty when absent.
  Tree Sub(std::string_view folder) const;

  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry>::const_iterator LowerBound(std::string_view key) const;
  std::vector<Entry> entries_;  // sorted by path
};

}  // namespace selvarinth::embed
