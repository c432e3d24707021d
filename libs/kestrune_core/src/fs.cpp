#include "kestrune/core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned long long seed = [] {
    std::random_device rd;
    return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
  }();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld-%u-%llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                seed & 0xFFFFFFFFFFull);
  return buf;
}

}  // namespace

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

std::error_code create_folders(const fs::path& path) {
  if (path.empty()) return {};
  if (is_folder(path)) return {};
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return ec;
  // A file in the way of the last component is not reported by every library version.
  if (!is_folder(path)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code read_file(const fs::path& path, std::string& out) {
  return read_file(path, out, static_cast<std::size_t>(-1));
}

std::error_code read_file(const fs::path& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_errno();
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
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
    // A file that grows while it is read, or a pipe, is held to the same limit.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      out.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

fs::path temp_path_beside(const fs::path& target) {
  fs::path name = "." + target.filename().string() + "." + unique_suffix() + ".tmp" +
                  target.extension().string();
  return target.parent_path() / name;
}

std::error_code write_file_atomic(const fs::path& target_in, std::string_view data) {
  // Replace what a link points to, not the link itself.
  fs::path target = target_in;
  std::error_code lec;
  if (fs::is_symlink(fs::symlink_status(target_in, lec))) {
    auto real = fs::weakly_canonical(target_in, lec);
    if (!lec) target = real;
  }

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_path_beside(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_errno();
  }
  if (fd < 0) return std::make_error_code(std::errc::file_exists);

  auto fail = [&](std::error_code ec) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return ec;
  };

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(fd, st.st_mode & 07777);
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_errno());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(last_errno());
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(last_errno());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_errno());
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace kestrune::core
