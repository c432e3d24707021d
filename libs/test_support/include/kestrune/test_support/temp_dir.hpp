#pragma once
// A test's own folder below the temporary folder, and the small file helpers tests read and
// write it with.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestrune::test_support {

// A fresh folder named `prefix` and six random characters, below `parent` (the temporary
// folder when empty).
inline std::filesystem::path make_temp_dir(const std::string& prefix = "kestrune",
                                           const std::filesystem::path& parent = {}) {
  const auto below = parent.empty() ? std::filesystem::temp_directory_path() : parent;
  std::string tmpl = (below / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder like " + tmpl);
  return tmpl;
}

// A fresh path below the temporary folder, not made yet.
inline std::filesystem::path unique_temp_path(const std::string& prefix) {
  std::random_device rd;
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
}

// A temporary folder that goes with all it holds when the object does.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestrune") : path_(make_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file whole, making its folder first.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The names in a folder, and how many there are.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}
inline std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// Everything below a folder, by path relative to it: a file's bytes, "<folder>" for a folder and
// "<link> " with the target for a symbolic link, so that two calls compare equal only when no
// file was added, removed or changed in between.
inline std::map<std::string, std::string> tree_below(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[name] = "<link> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = read_file(e.path());
    }
  }
  return out;
}

// How often `what` stands in `text`, overlaps included.
inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kestrune::test_support
