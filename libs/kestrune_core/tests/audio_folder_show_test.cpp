// Loading a show from the MP3/WAV files of one folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_test_support.hpp"
#include "controller_world.hpp"
#include "kestrune/core/playback/folder_show.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/test_support/wav.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

// Each test works in root / "songs", which is created after the base SetUp.
class FolderShowTest : public testing::ControllerWorld {
 protected:
  void SetUp() override {
    ControllerWorld::SetUp();
    folder = root / "songs";
    fs::create_directories(folder);
  }

  // One byte is enough, because listing a show never decodes its files.
  void touch(const std::string& name) { write(folder / name, "x"); }

  // A real, long tone (the disk output runs faster than real time).
  void tone(const std::string& name) { sox_tone(folder / name, 60); }

  fs::path folder;
};

// In byte order '.' sorts before digits, digits before capitals and capitals before lowercase. So
// ".wav" comes first, and "10.mp3" precedes "2.mp3" because '1' < '2'. The extension match ignores
// case. A bare ".wav" keeps its whole name as its title, and a symlink to a song counts as a song.
TEST_F(FolderShowTest, TakesAudioFilesInByteOrderOfTheirNames) {
  for (const char* name : {"B.mp3", "a.mp3", "10.mp3", "2.mp3", "Intro.MP3", "b.Wav",
                           "live.take2.wav", ".wav", "notes.txt", "cover.jpg", "song.mp3.bak",
                           "e_mp3", "sub/deep.mp3"}) {
    touch(name);
  }
  fs::create_directories(folder / "x.mp3");          // a folder named like a song
  fs::create_symlink(folder / "a.mp3", folder / "link.mp3");
  fs::create_symlink(folder / "gone.wav", folder / "dangling.wav");

  auto show = read_folder_show(path_to_text(folder));
  ASSERT_TRUE(show.ok()) << show.error().display();
  EXPECT_EQ(show->name, "songs");
  struct Expected {
    const char* file;
    const char* title;
    AudioKind kind;
  };
  const std::vector<Expected> expected = {
      {".wav", ".wav", AudioKind::Wav},         {"10.mp3", "10", AudioKind::Mp3},
      {"2.mp3", "2", AudioKind::Mp3},           {"B.mp3", "B", AudioKind::Mp3},
      {"Intro.MP3", "Intro", AudioKind::Mp3},   {"a.mp3", "a", AudioKind::Mp3},
      {"b.Wav", "b", AudioKind::Wav},           {"link.mp3", "link", AudioKind::Mp3},
      {"live.take2.wav", "live.take2", AudioKind::Wav},
  };
  ASSERT_EQ(show->items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& item = show->items[i];
    SCOPED_TRACE(expected[i].file);
    // Folder items carry an empty song id, and their number is the 1-based position.
    EXPECT_EQ(item.song_id, "");
    EXPECT_EQ(item.title, expected[i].title);
    EXPECT_EQ(item.path, path_to_text(folder / expected[i].file));
    EXPECT_EQ(item.number, i + 1);
    EXPECT_EQ(item.kind, expected[i].kind);
  }
}

// A folder copied by a Mac holds an AppleDouble "._NAME" beside each song; "._01 Intro.wav"
// sorts first, so taking companions for songs would make the show unplayable.
TEST_F(FolderShowTest, AppleDoubleCompanionsAreNoSongs) {
  const int frames = 48000 / 4;
  audio_test::make_index_wav(folder, "01 Intro.wav", frames);
  test_support::write_silent_wav(folder / "02 Song.wav", 100, 8000);
  test_support::write_silent_wav(folder / "03 Finale.wav", 100, 8000);
  for (const char* name : {"._01 Intro.wav", "._02 Song.wav", "._03 Finale.wav"}) {
    write(folder / name, testing::apple_double_companion());
  }
  auto& c = ctrl();
  auto loaded = c.load_folder_show(path_to_text(folder));
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(loaded->message, "已加载 3 首");
  auto started = c.goto_item(0);
  ASSERT_TRUE(started.ok()) << started.error().display();
  EXPECT_EQ(started->status, "当前第 1/3 首：01 Intro");
  auto played = c.play();
  ASSERT_TRUE(played.ok()) << played.error().display();
  ASSERT_NO_FATAL_FAILURE(wait_until_played_out());
  // Only "01 Intro" played, so the show started on the song and not on a companion.
  EXPECT_EQ(played_runs(), (std::vector<std::pair<long, long>>{{0, frames - 1}}));

  // Only a "._" name with the AppleDouble magic is a companion.
  const fs::path other = root / "other";
  fs::create_directories(other);
  test_support::write_silent_wav(other / "._x.wav", 100, 8000);
  // "._x.wav" is a real WAV and "y.wav" lacks the "._" prefix, so both stay. "._short.wav" holds
  // two bytes, too few for the magic, and stays too.
  write(other / "y.wav", testing::apple_double_companion());
  write(other / "._short.wav", std::string("\0\5", 2));
  auto show = read_folder_show(path_to_text(other));
  ASSERT_TRUE(show.ok()) << show.error().display();
  std::vector<std::string> titles;
  for (const auto& item : show->items) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"._short", "._x", "y"}));
}

// Trailing separators and "." are skipped when the last name is taken; ".." and "/" both yield the
// default show name.
TEST_F(FolderShowTest, ShowNameIsTheFolderTextsLastName) {
  fs::create_directories(folder / "现场 2025");
  const std::string text = path_to_text(folder);
  struct Case {
    std::string folder_text;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{text + "/现场 2025", "现场 2025"},
                                         {text + "/现场 2025//", "现场 2025"},
                                         {text + "/现场 2025/.", "现场 2025"},
                                         {text + "/现场 2025/..", "本场"},
                                         {"/", "本场"}}) {
    auto show = read_folder_show(c.folder_text);
    ASSERT_TRUE(show.ok()) << c.folder_text;
    EXPECT_EQ(show->name, c.name) << c.folder_text;
  }
  // A trailing separator does not double in the item paths.
  touch("现场 2025/a.wav");
  auto show = read_folder_show(text + "/现场 2025/");
  ASSERT_EQ(show->items.size(), 1u);
  EXPECT_EQ(show->items[0].path, text + "/现场 2025/a.wav");
}

TEST_F(FolderShowTest, NamesThatAreNotUtf8AreShownLossily) {
  touch("\xff" "demo.mp3");
  auto show = read_folder_show(path_to_text(folder));
  ASSERT_EQ(show->items.size(), 1u);
  // The byte 0xFF is not UTF-8 and becomes U+FFFD (EF BF BD), both in the title and in the path
  // text.
  EXPECT_EQ(show->items[0].title, "\xEF\xBF\xBD" "demo");
  EXPECT_EQ(show->items[0].path, path_to_text(folder) + "/\xEF\xBF\xBD" "demo.mp3");
}

TEST_F(FolderShowTest, FileWhoseNameIsNotUtf8PlaysFromItsOwnPath) {
  // A legacy GBK name: "演示" is B1 DD CA BE, not valid UTF-8.
  const std::string name = "\xD1\xDD\xCA\xBE.wav";
  const int frames = 48000 / 4;
  audio_test::make_index_wav(folder, name, frames);
  auto& c = ctrl();
  auto loaded = c.load_folder_show(path_to_text(folder));
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  ASSERT_EQ(c.show.lock()->items.size(), 1u);
  // The shown path has lost the raw byte, yet the item still plays in full from the real file.
  EXPECT_EQ(c.show.lock()->items[0].path.find('\xD1'), std::string::npos) << "shown lossily";
  auto went = c.goto_item(0);
  ASSERT_TRUE(went.ok()) << went.error().display();
  auto played = c.play();
  ASSERT_TRUE(played.ok()) << played.error().display();
  ASSERT_NO_FATAL_FAILURE(wait_until_played_out());
  EXPECT_EQ(played_runs(), (std::vector<std::pair<long, long>>{{0, frames - 1}}));
}

TEST_F(FolderShowTest, UnlistableFolderFailsAndChangesNothing) {
  auto& c = ctrl();
  tone("01.wav");
  tone("02.wav");
  ASSERT_TRUE(c.load_folder_show(path_to_text(folder)).ok());
  ASSERT_TRUE(c.goto_item(1).ok());
  ASSERT_TRUE(c.play().ok());
  touch("file.txt");
  // A missing folder, a regular file and an empty text all fail. Each gives an Io error whose
  // message holds no ':' and so carries no prefix.
  for (const std::string& bad : {path_to_text(root / "missing"), path_to_text(folder / "file.txt"),
                                 std::string()}) {
    auto r = c.load_folder_show(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().message().find(':'), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(c.load_folder_show(path_to_text(root / "missing")).error().message(),
            "No such file or directory");
  // The loaded show, its position and the playing song are all untouched by the failures.
  EXPECT_EQ(c.show_status()->status, "当前第 2/2 首：02");
  EXPECT_TRUE(engine_playing());  // the engine was not told anything
}

TEST_F(FolderShowTest, LoadingStopsTheSongAndResetsThePosition) {
  auto& c = ctrl();
  tone("01.wav");
  tone("02.mp3");
  auto first = c.load_folder_show(path_to_text(folder));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->message, "已加载 2 首");
  EXPECT_EQ(first->status, "本场 2 首 · 未开场");
  ASSERT_TRUE(c.goto_item(1).ok());
  ASSERT_TRUE(c.play().ok());
  ASSERT_TRUE(engine_playing());

  // Reloading stops the engine and puts the show back to not started.
  auto again = c.load_folder_show(path_to_text(folder));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, "本场 2 首 · 未开场");
  EXPECT_FALSE(engine_playing());

  // A folder without songs loads an empty show.
  fs::create_directories(root / "empty");
  // The ".." leads from songs into root / "empty", which then holds no audio file.
  touch("../empty/readme.txt");
  auto empty = c.load_folder_show(path_to_text(root / "empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->message, "已加载 0 首");
  // A show with no items reports the same status as no show at all.
  EXPECT_EQ(empty->status, "尚未加载歌单（请先生成本场歌单）");
  EXPECT_EQ(c.show.lock()->name, "empty");
}

TEST_F(FolderShowTest, BrokenStatusLockFailsAfterTheShowIsLoaded) {
  auto& c = ctrl();
  touch("a.wav");
  try {
    // The guard is left through an exception, which the test expects the controller to report as a
    // failed lock.
    auto guard = c.current.lock();
    throw 1;
  } catch (int) {
  }
  auto r = c.load_folder_show(path_to_text(folder));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::lock_failed());
  // The error comes only after the new show has been put in place: it holds the folder's one item.
  EXPECT_EQ(c.show.lock()->items.size(), 1u);
}

}  // namespace
}  // namespace kestrune::core
