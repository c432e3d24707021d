#include "kestrune/core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

class FsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestrune.fs"; }
  std::string message(int) const override { return "不是普通文件"; }
};

const FsCategory& fs_category() {
  static const FsCategory category;
  return category;
}

// What a temporary name holds besides the target's name: "." before it, "." PID "-" COUNTER "-"
// HEX after it (each number at its widest), ".tmp", and a scratch folder's ".d" at the end.
constexpr std::size_t kStampMax = 10 + 1 + 10 + 1 + 10;
constexpr std::size_t kHexDigits = 10;
constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kScratchSuffix = ".d";

unsigned long long process_seed() {
  static const unsigned long long seed = [] {
    std::random_device rd;
    return ((static_cast<unsigned long long>(rd()) << 32) ^ rd()) & 0xFFFFFFFFFFull;
  }();
  return seed;
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld-%u-%010llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                process_seed());
  return buf;
}

std::size_t name_limit_of(const fs::path& folder) {
  long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// The parts of the temporary names for one target: "." part "." stamp ".tmp" ext.
struct TempShape {
  std::string part;
  std::string ext;
};

TempShape temp_shape(const fs::path& target) {
  const std::string name = target.filename().native();
  std::string ext = target.extension().native();
  const std::size_t limit = name_limit_of(target.parent_path());
  auto fits = [&](std::size_t part, std::size_t ext_size) {
    return 1 + part + 1 + kStampMax + kTmp.size() + ext_size + kScratchSuffix.size() <= limit;
  };
  if (fits(name.size(), ext.size())) return {name, ext};
  // Too long: the name's first bytes and a hash of the whole name, which keeps the temporaries of
  // two long names with the same beginning apart.
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  char hash[24];
  std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(h));
  const std::size_t hash_size = std::strlen(hash);
  if (!fits(hash_size, ext.size())) ext.clear();
  if (!fits(hash_size, 0)) return {hash, ext};
  std::size_t cut = std::min(name.size(), limit - (1 + 1 + kStampMax + kTmp.size() + ext.size() +
                                                   kScratchSuffix.size() + hash_size));
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return {name.substr(0, cut) + hash, ext};
}

bool decimal(std::string_view s, bool zero_allowed) {
  if (s.empty() || s.size() > 10) return false;
  if (s[0] == '0') return zero_allowed && s.size() == 1;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// PID "-" COUNTER "-" HEX exactly as unique_suffix writes them.
bool our_stamp(std::string_view stamp, long& pid) {
  auto d1 = stamp.find('-');
  if (d1 == std::string_view::npos) return false;
  auto d2 = stamp.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  const std::string_view pid_text = stamp.substr(0, d1);
  const std::string_view counter = stamp.substr(d1 + 1, d2 - d1 - 1);
  const std::string_view hex = stamp.substr(d2 + 1);
  if (!decimal(pid_text, false) || !decimal(counter, true) || hex.size() != kHexDigits ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  const unsigned long long value = std::stoull(std::string(pid_text));
  if (value > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return false;
  pid = static_cast<long>(value);
  return true;
}

bool matches_shape(std::string_view name, const TempShape& shape, long& pid) {
  const std::size_t head = 1 + shape.part.size() + 1;
  const std::size_t tail = kTmp.size() + shape.ext.size();
  if (name.size() <= head + tail || name[0] != '.' || name.substr(1, shape.part.size()) != shape.part ||
      name[head - 1] != '.' || name.substr(name.size() - kTmp.size() - shape.ext.size(), kTmp.size()) != kTmp ||
      name.substr(name.size() - shape.ext.size()) != shape.ext) {
    return false;
  }
  return our_stamp(name.substr(head, name.size() - head - tail), pid);
}

// Whether a process with this id still runs (or exists where we may not signal it).
bool process_runs(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::error_code not_a_regular_file() { return {1, fs_category()}; }

bool is_folder(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::is_directory(st);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::is_regular_file(st);
}

FsResult<PathKind> path_kind(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::Absent;
    return last_errno();
  }
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  return PathKind::Other;
}

FsResult<void> create_folders(const fs::path& path) {
  if (path.empty()) return {};
  if (is_folder(path)) return {};
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return ec;
  // A file in the way of the last component is not reported by every library version; a path
  // that cannot be examined is reported with its own reason.
  auto made = path_kind(path);
  if (!made) return made.error();
  if (*made != PathKind::Folder) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

bool is_apple_double(const fs::path& path) {
  if (!path.filename().native().starts_with("._")) return false;
  // Non-blocking: a FIFO swapped in under the name must not hold the scan.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  unsigned char head[4] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  return n == sizeof head && head[0] == 0x00 && head[1] == 0x05 && head[2] == 0x16 && head[3] == 0x07;
}

FsResult<std::string> read_file(const fs::path& path) {
  return read_file(path, static_cast<std::size_t>(-1));
}

FsResult<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  std::string out;
  // A FIFO would block the open, a device the read: neither is opened.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_a_regular_file();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return last_errno();
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {  // swapped in meanwhile
    ::close(fd);
    return not_a_regular_file();
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::make_error_code(std::errc::file_too_large);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_errno();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return std::make_error_code(std::errc::file_too_large);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

FsResult<fs::path> save_target_of(const fs::path& target) {
  // A link taken for a plain file would be replaced by one, and what it points to keep the old
  // content: only "no such file" means there is no link.
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return target;
    return last_errno();
  }
  if (!S_ISLNK(st.st_mode)) return target;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(target, ec);
  if (ec) return ec;
  return real;
}

FsResult<void> check_replaceable(const fs::path& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_errno();
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  return not_a_regular_file();
}

fs::path temp_path_beside(const fs::path& target) {
  const TempShape shape = temp_shape(target);
  return target.parent_path() / ("." + shape.part + "." + unique_suffix() + std::string(kTmp) + shape.ext);
}

fs::path scratch_folder_of(const fs::path& temp) { return fs::path(temp.native() + std::string(kScratchSuffix)); }

bool is_our_temp_name(std::string_view name, const fs::path& target, long& pid) {
  return matches_shape(name, temp_shape(target), pid);
}

void remove_stale_temps(const fs::path& target) {
  const TempShape shape = temp_shape(target);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<std::string, bool>> stale;  // name, scratch folder
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    long pid = 0;
    bool scratch = false;
    if (!matches_shape(name, shape, pid)) {
      if (!name.ends_with(kScratchSuffix)) continue;
      name.remove_suffix(kScratchSuffix.size());
      if (!matches_shape(name, shape, pid)) continue;
      scratch = true;
    }
    if (process_runs(pid)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (scratch ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) stale.emplace_back(e->d_name, scratch);
  }
  ::closedir(dir);
  for (const auto& [name, scratch] : stale) {
    std::error_code ec;
    if (scratch) {
      fs::remove_all(folder / name, ec);
    } else {
      ::unlink((folder / name).c_str());
    }
  }
}

FsResult<fs::path> begin_save(const fs::path& target_in) {
  // Replace what a link points to, not the link itself; and never a FIFO, device or socket.
  auto resolved = save_target_of(target_in);
  if (!resolved) return resolved.error();
  fs::path target = std::move(*resolved);
  if (auto replaceable = check_replaceable(target); !replaceable) return replaceable.error();
  remove_stale_temps(target);
  return target;
}

FsResult<void> commit_temp(const fs::path& temp, const fs::path& target) {
  auto fail = [&](std::error_code ec) -> FsResult<void> {
    ::unlink(temp.c_str());
    return ec;
  };
  // Durable before it replaces the old file.
  int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_errno());
  if (::fsync(fd) != 0) {
    auto ec = last_errno();
    ::close(fd);
    return fail(ec);
  }
  ::close(fd);
  if (auto replaceable = check_replaceable(target); !replaceable) return fail(replaceable.error());
  // The old file's mode: a private file must not come back readable by all. A file system without
  // modes (FAT) may refuse the chmod, which is no reason to fail the save.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) (void)::chmod(temp.c_str(), st.st_mode & 07777);
  } else if (errno != ENOENT) {
    return fail(last_errno());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_errno());
  return {};
}

FsResult<void> write_file_atomic(const fs::path& target_in, std::string_view data) {
  auto begun = begin_save(target_in);
  if (!begun) return begun.error();
  const fs::path& target = *begun;

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_path_beside(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_errno();
  }
  if (fd < 0) return std::make_error_code(std::errc::file_exists);

  // Until commit_temp takes over, a failure takes the temporary file away.
  auto abandon = [&](std::error_code ec) -> FsResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return ec;
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(last_errno());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(last_errno());
  return commit_temp(temp, target);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::optional<fs::path> find_by_display_name(const fs::path& written) {
  struct stat st;
  if (::lstat(written.c_str(), &st) == 0) return written;
  const std::string name = written.filename().native();
  // A name that is UTF-8 is its own display text; only a lossy one, with U+FFFD, can stand for another.
  if (name.find("\xEF\xBF\xBD") == std::string::npos) return std::nullopt;
  const fs::path folder = written.parent_path();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<fs::path> found;
  int matches = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (utf8_lossy(e->d_name) != name) continue;
    if (++matches > 1) break;
    found = folder / e->d_name;
  }
  ::closedir(dir);
  if (matches != 1) return std::nullopt;
  return found;
}

}  // namespace kestrune::core
