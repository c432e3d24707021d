#include "playback/audio_decoder.hpp"

#include "playback/audio_libs.hpp"
#include "playback/mp3_sync.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace kestrune::core {
namespace {

// Buffered reads through the stdio buffer of the open file.
constexpr std::size_t kReadBuffer = 8192;

// The file from its audio's start on: libsndfile sees nothing of the bytes in front.
sf_count_t io_length(void* user) {
  auto* t = static_cast<TrackFile*>(user);
  const off_t here = ftello(t->file);
  if (here < 0 || fseeko(t->file, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(t->file);
  fseeko(t->file, here, SEEK_SET);
  return end - t->start;
}

sf_count_t io_seek(sf_count_t offset, int whence, void* user) {
  auto* t = static_cast<TrackFile*>(user);
  if (whence == SEEK_SET) offset += t->start;
  if (fseeko(t->file, static_cast<off_t>(offset), whence) != 0) return -1;
  return ftello(t->file) - t->start;
}

sf_count_t io_read(void* ptr, sf_count_t count, void* user) {
  return static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<std::size_t>(count),
                                            static_cast<TrackFile*>(user)->file));
}

sf_count_t io_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t io_tell(void* user) {
  auto* t = static_cast<TrackFile*>(user);
  return ftello(t->file) - t->start;
}

// Where the MP3 audio begins in content that libsndfile did not place, if it holds any.
std::optional<std::int64_t> mp3_audio_start(std::FILE* f) {
  const auto start = find_mp3_audio_start([f](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return std::size_t{0};
    return std::fread(out.data(), 1, out.size(), f);
  });
  if (!start) return std::nullopt;
  return static_cast<std::int64_t>(*start);
}

bool accepted_major(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_MPEG:
      return true;
    default:
      return false;
  }
}

std::string major_name(SNDFILE* snd, int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sndfile().command(snd, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
  return "unknown";
}

AudioDecoder::Samples samples_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
      return AudioDecoder::Samples::Int16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
      return AudioDecoder::Samples::Int32;
    default:
      return AudioDecoder::Samples::Float;
  }
}

CoreError decode_error(const std::string& why) { return CoreError::audio("无法解码音频: " + why); }

CoreError open_error(const std::string& why) { return CoreError::io("无法打开文件: " + why); }

const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// Opens a track file for reading. Non-blocking, so that a FIFO with no writer (or a device)
// put in place of a song is refused at once instead of holding up the engine.
std::FILE* open_track_file(const std::filesystem::path& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // A folder opens as it always did and fails as content that does not decode.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    why = std::string("not a regular file (") + special_kind(st.st_mode) + ")";
    ::close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "rb");
  if (!f) {
    why = std::strerror(errno);
    ::close(fd);
  }
  return f;
}

}  // namespace

Result<std::unique_ptr<AudioDecoder>> AudioDecoder::open(const std::filesystem::path& path) {
  std::string why;
  std::FILE* f = open_track_file(path, why);
  if (!f) return open_error(why);
  std::unique_ptr<AudioDecoder> d(new AudioDecoder());
  d->file_.file = f;
  std::setvbuf(f, nullptr, _IOFBF, kReadBuffer);

  if (auto lib = load_sndfile(); !lib) return decode_error(lib.error().message());
  const sf_count_t length = io_length(&d->file_);
  if (length == 0) return decode_error("the file is empty");

  SF_VIRTUAL_IO io{io_length, io_seek, io_read, io_write, io_tell};
  SF_INFO info{};
  SNDFILE* snd = sndfile().open_virtual(&io, SFM_READ, &info, &d->file_);
  int code = snd ? SF_ERR_NO_ERROR : sndfile().error(nullptr);
  // libsndfile places an MP3 only when its first frame, or an ID3v2 tag and then its first
  // frame, opens the content; players look further, and so do we.
  if (code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_SYSTEM) {
    if (const auto start = mp3_audio_start(f); start && *start > 0) {
      d->file_.start = *start;
      fseeko(f, static_cast<off_t>(*start), SEEK_SET);
      info = SF_INFO{};
      snd = sndfile().open_virtual(&io, SFM_READ, &info, &d->file_);
      code = snd ? SF_ERR_NO_ERROR : sndfile().error(nullptr);
    }
  }
  if (!snd) {
    // libsndfile's texts for content it cannot place say little; name what we accept.
    if (code == SF_ERR_UNRECOGNISED_FORMAT || code == SF_ERR_SYSTEM)
      return decode_error("unrecognised audio content (neither WAV nor MP3)");
    return decode_error(sndfile().error_number(code));
  }
  d->snd_ = snd;
  if (!accepted_major(info.format)) {
    return decode_error("unsupported audio format " + major_name(snd, info.format) +
                        " (only WAV and MP3 are played)");
  }
  if (info.channels <= 0 || info.samplerate <= 0)
    return decode_error("invalid channel count or sample rate");
  d->rate_ = info.samplerate;
  d->channels_ = info.channels;
  d->samples_ = samples_of(info.format);
  // libsndfile reads no further than the frame count it gives, so none means nothing to read.
  d->empty_ = info.frames == 0;
  return d;
}

AudioDecoder::~AudioDecoder() {
  if (snd_) sndfile().close(snd_);
  if (file_.file) std::fclose(file_.file);
}

std::size_t AudioDecoder::read(float* out, std::size_t frames) {
  const sf_count_t n =
      sndfile().readf_float(snd_, out, static_cast<sf_count_t>(frames));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t AudioDecoder::read(std::int16_t* out, std::size_t frames) {
  const sf_count_t n = sndfile().readf_short(snd_, out, static_cast<sf_count_t>(frames));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t AudioDecoder::read(std::int32_t* out, std::size_t frames) {
  const sf_count_t n = sndfile().readf_int(snd_, out, static_cast<sf_count_t>(frames));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool AudioDecoder::seek(std::uint64_t frame) {
  return sndfile().seek(snd_, static_cast<sf_count_t>(frame), SEEK_SET) >= 0;
}

}  // namespace kestrune::core
