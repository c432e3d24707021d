#pragma once
// Helpers shared by the fuzz targets: the readers take paths, so the fuzzer's bytes go into an
// anonymous in-memory file that is named through /proc.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrune::fuzz {

class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("kestrune-fuzz", 0)) {
    if (fd_ < 0) std::abort();
  }
  ~MemoryFile() {
    if (!link_.empty()) {
      ::unlink(link_.c_str());
      ::rmdir(link_.substr(0, link_.rfind('/')).c_str());
    }
    ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the content; the path then reads exactly these bytes.
  const std::string& hold(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }
  const std::string& path() const { return path_; }

  // The file under a name of its own (a link in a fresh temporary folder, made at the first call),
  // for a reader that picks the form by the extension.
  const std::string& named(const std::string& file_name) {
    if (link_.empty()) {
      std::string dir = "/tmp/kestrune-fuzz-XXXXXX";
      if (::mkdtemp(dir.data()) == nullptr) std::abort();
      link_ = dir + "/" + file_name;
      if (::symlink(path_.c_str(), link_.c_str()) != 0) std::abort();
    }
    return link_;
  }

 private:
  int fd_;
  std::string path_ = "/proc/self/fd/" + std::to_string(fd_);
  std::string link_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kestrune::fuzz
