/*
 * Keeps the embedded files in a vector sorted by path, so lookups are binary searches through
 * LowerBound. Find matches a whole path. IsFolder and Sub search for a folder prefix ending in
 * '/'; the files under that folder form one contiguous run starting there.
 */
#include "internal/embed/tree.h"

#include <algorithm>

namespace selvarinth::embed {

Tree::Tree(const File* files, std::size_t count) {
  entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries_.push_back(Entry{files[i].path, std::string_view(files[i].data, files[i].size)});
  }
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

Tree::Tree(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

std::vector<Tree::Entry>::const_iterator Tree::LowerBound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return std::string_view(e.path) < k; });
}

std::optional<std::string_view> Tree::Find(std::string_view path) const {
  auto it = LowerBound(path);
  if (it != entries_.end() && it->path == path) return it->data;
  return std::nullopt;
}

bool Tree::IsFolder(std::string_view path) const {
  if (path.empty()) return !entries_.empty();
  std::string prefix(path);
  // The trailing '/' keeps "asset" from matching "assets/app.js". If any path has this prefix, the
  // first such path is where lower_bound lands.
  if (prefix.back() != '/') prefix += '/';
  auto it = LowerBound(prefix);
  return it != entries_.end() && it->path.starts_with(prefix);
}

Tree Tree::Sub(std::string_view folder) const {
  std::string prefix(folder);
  // An empty folder stays an empty prefix, so Sub("") copies the whole tree. Paths are cut to the
  // part after the prefix, while data still views the original bytes.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<Entry> picked;
  for (auto it = LowerBound(prefix); it != entries_.end() && it->path.starts_with(prefix); ++it) {
    picked.push_back(Entry{it->path.substr(prefix.size()), it->data});
  }
  return Tree(std::move(picked));
}

}  // namespace selvarinth::embed
