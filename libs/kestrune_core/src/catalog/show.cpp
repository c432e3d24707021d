/*
 * Decides a file's audio kind from its path alone: the lowercased path text ending in .mp3 or
 * .wav, otherwise nothing.
 */
#include "kestrune/core/catalog/show.hpp"

#include "kestrune/core/text.hpp"

namespace kestrune::core {

std::optional<AudioKind> audio_kind_of(const std::filesystem::path& path) {
  std::string text = to_lower_unicode(path_to_text(path));
  if (text.ends_with(".mp3")) return AudioKind::Mp3;
  if (text.ends_with(".wav")) return AudioKind::Wav;
  return std::nullopt;
}

}  // namespace kestrune::core
