#pragma once
// A private temporary world for one test: its own home, XDG config folder and working folder,
// with the environment variables the catalog code reads set (or unset) and restored afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::core::testing {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Makes every write past `bytes` fail with EFBIG, as a full disk would, until destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// A file that is no regular file, which saves must never replace and reads must not open.
struct SpecialNode {
  std::string kind;
  fs::path path;
};

// Makes, in `dir`, a FIFO, a socket and, as root only (mknod needs it), a character device that
// acts as /dev/null. `device_made` tells whether the device is among them.
inline std::vector<SpecialNode> make_special_nodes(const fs::path& dir, bool& device_made) {
  fs::create_directories(dir);
  std::vector<SpecialNode> nodes;
  if (::mkfifo((dir / "fifo").c_str(), 0600) == 0) nodes.push_back({"fifo", dir / "fifo"});
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (dir / "socket").string();
  if (s >= 0 && sock.size() < sizeof addr.sun_path) {
    sock.copy(addr.sun_path, sock.size());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) nodes.push_back({"socket", dir / "socket"});
  }
  if (s >= 0) ::close(s);
  device_made = ::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (device_made) nodes.push_back({"device", dir / "null"});
  EXPECT_GE(nodes.size(), 2u) << "FIFO and socket";
  return nodes;
}

// The kind and device number of what is at `path` itself, to show that it stayed as it was.
inline std::pair<mode_t, dev_t> node_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_mode & S_IFMT, st.st_rdev};
}

class TempWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-core-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root / "home";
    cwd = root / "cwd";
    xdg = root / "xdg";
    fs::create_directories(home);
    fs::create_directories(cwd);
    fs::create_directories(xdg);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", xdg.string());
    env.unset("USERPROFILE");
    env.unset("OneDrive");
    env.unset("KESTRUNE_ROOT");
    old_cwd = fs::current_path();
    fs::current_path(cwd);
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd, ec);
    fs::remove_all(root, ec);
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  ScopedEnv env;
  fs::path root, home, cwd, xdg, old_cwd;
};

}  // namespace kestrune::core::testing
