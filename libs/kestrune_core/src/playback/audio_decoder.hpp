#pragma once
// Decoding of WAV and MP3 files with libsndfile. The content decides the format, not the
// file name; other formats that libsndfile knows (FLAC, Ogg, ...) are refused. An MP3 with
// bytes in front of its first frame that libsndfile does not place is decoded from the frame
// that the MP3 frame scan finds (mp3_sync.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "kestrune/core/error.hpp"

struct sf_private_tag;

namespace kestrune::core {

// The open file as libsndfile reads it: from `start` on, where the audio begins.
struct TrackFile {
  std::FILE* file = nullptr;
  std::int64_t start = 0;
};

class AudioDecoder {
 public:
  // Io "无法打开文件: {}" when the file cannot be opened for reading,
  // Audio "无法解码音频: {}" when its content is no WAV or MP3 audio.
  static Result<std::unique_ptr<AudioDecoder>> open(const std::filesystem::path& path);

  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;
  ~AudioDecoder();

  // The samples as the file holds them, widened to the nearest of these: 8- and 16-bit, u-law,
  // A-law and ADPCM as 16-bit, 24- and 32-bit as 32-bit (left-aligned), the rest (float,
  // MP3) as float. An output that takes them so needs no conversion of ours.
  enum class Samples { Int16, Int32, Float };

  int sample_rate() const { return rate_; }
  int channels() const { return channels_; }
  Samples samples() const { return samples_; }
  // The track holds no frames at all (a WAV with a header and nothing after it): its first
  // read gives 0.
  bool empty() const { return empty_; }

  // Read up to `frames` interleaved frames; 0 at the end of the track. Any of them works for
  // any track: libsndfile converts.
  std::size_t read(float* out, std::size_t frames);
  std::size_t read(std::int16_t* out, std::size_t frames);
  std::size_t read(std::int32_t* out, std::size_t frames);
  // Goes to frame `frame` from the track's start; false when the decoder cannot.
  bool seek(std::uint64_t frame);

 private:
  AudioDecoder() = default;
  TrackFile file_;
  sf_private_tag* snd_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  Samples samples_ = Samples::Float;
  bool empty_ = false;
};

}  // namespace kestrune::core
