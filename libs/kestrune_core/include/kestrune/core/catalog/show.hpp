#pragma once
// A loaded show and its songs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::core {

enum class AudioKind : std::uint8_t { Mp3 = 0, Wav = 1 };

struct ShowItem {
  std::string song_id;  // empty for a song loaded from a folder
  std::string title;
  std::string path;     // the audio file's path as display text (lossy UTF-8)
  std::uint32_t number = 0;  // 1-based position in the show
  AudioKind kind = AudioKind::Mp3;
  // The native path to load, for a name that is not valid UTF-8 and so cannot be found
  // again from `path`; empty when `path` names the file.
  std::filesystem::path::string_type file{};

  bool operator==(const ShowItem&) const = default;
};

struct Show {
  std::string name;
  std::vector<ShowItem> items;  // play order

  bool operator==(const Show&) const = default;
};

// From the path's text alone: lossy UTF-8, fully lower-cased, ending in ".mp3" or ".wav".
// Nothing for any other path. Does not open the file.
std::optional<AudioKind> audio_kind_of(const std::filesystem::path& path);

}  // namespace kestrune::core
