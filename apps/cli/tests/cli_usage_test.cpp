// The console driver's word on its command line: exit statuses and the form of its answers for a
// table of good and bad invocations of the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;

fs::path cli_binary() {
  // The test programs and the console driver land in the same bin/ folder.
  return fs::read_symlink("/proc/self/exe").parent_path() / "kestrune-cli";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

class CliUsageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary();
    char tmpl[] = "/tmp/kestrune-cli-usage.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    base = root / "base";
    audio = root / "audio";
    fs::create_directories(audio);
    write_text(base / "config.catalog.json",
               "{\n  \"audio_dirs\": [\"" + audio.string() + "\"],\n"
               "  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n"
               "  \"show_file\": \"setlists/本场演出.xlsx\"\n}");
    // A short valid WAV (44-byte header, 0.1 s of 8 kHz mono silence).
    std::string wav = "RIFF";
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
      wav += static_cast<char>(v & 0xff);
      wav += static_cast<char>(v >> 8);
    };
    const std::uint32_t data = 1600;
    u32(36 + data);
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    wav += "data";
    u32(data);
    wav.append(data, '\0');
    write_text(audio / "01 晨光.wav", wav);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs the program with `args` and `input` on standard input, in a private HOME.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    write_text(root / "stdin.txt", input);
    const fs::path out = root / "stdout.txt";
    const fs::path err = root / "stderr.txt";
    const std::string exe = cli_binary().string();
    const std::string home = (root / "home").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int in_fd = ::open((root / "stdin.txt").c_str(), O_RDONLY);
      int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(127);
      ::dup2(in_fd, 0), ::dup2(out_fd, 1), ::dup2(err_fd, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      ::setenv("SDL_AUDIODRIVER", "dummy", 1);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    Outcome o;
    if (pid < 0) return o;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "no exit within 60 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    o.out = read_text(out);
    o.err = read_text(err);
    return o;
  }

  // Relative workbook names lie in the first audio folder.
  fs::path catalog() const { return audio / "catalogs" / "总歌单.xlsx"; }
  fs::path setlist() const { return audio / "setlists" / "本场演出.xlsx"; }

  fs::path root, base, audio;
};

std::vector<std::string> with_base(const fs::path& base, std::vector<std::string> args) {
  args.insert(args.begin(), {"--base", base.string()});
  return args;
}

// Every command given a word it does not take, and every malformed command line: usage on
// stderr, exit 2, nothing on stdout, nothing written.
TEST_F(CliUsageTest, BadUsageExitsTwoAndDoesNothing) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--base"},
      {"--base", base.string()},
      {"--base", base.string(), "--base", base.string(), "sync"},
      {"--base", base.string(), "nonesuch"},
      {"--base", base.string(), "sync", "surplus"},
      {"--base", base.string(), "sync", "--base", base.string()},
      {"--base", base.string(), "paths", "x"},
      {"--base", base.string(), "build", "x"},
      {"--base", base.string(), "show", "x"},
      {"--base", base.string(), "pedal", audio.string(), "x"},
      {"--base", base.string(), "help", "x"},
      {"sync", "--base", base.string()},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    SCOPED_TRACE("kestrune-cli" + shown);
    Outcome o = run(args, "status\nquit\n");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err.rfind("usage: kestrune-cli [--base DIR] ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(catalog()));
    EXPECT_FALSE(fs::exists(setlist()));
  }
}

TEST_F(CliUsageTest, HelpPrintsTheUsageAndExitsZero) {
  for (const std::string word : {"help", "--help", "-h"}) {
    SCOPED_TRACE(word);
    Outcome o = run({word});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    for (const char* command : {"paths", "sync", "build", "show", "pedal [FOLDER]"}) {
      EXPECT_NE(o.err.find(std::string("\n  ") + command), std::string::npos) << command << "\n" << o.err;
    }
  }
}

// paths, sync and build answer in plain text; show answers each line with one JSON line.
TEST_F(CliUsageTest, GoodCommandsAnswerInTheirOwnForm) {
  Outcome paths = run(with_base(base, {"paths"}));
  EXPECT_EQ(paths.status, 0) << paths.err;
  EXPECT_EQ(paths.out, "素材总目录: " + audio.string() + "\n总歌单 Excel: " + catalog().string() +
                           "\n本场 Excel: " + setlist().string() + "\n配置: " +
                           (base / "config.catalog.json").string() + "\n");

  Outcome sync = run(with_base(base, {"sync"}));
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, "已生成总歌单 1 首\n" + catalog().string() + "\n");
  EXPECT_TRUE(fs::exists(catalog()));

  // No show number in the catalog yet: an error on stderr, exit 1.
  Outcome build = run(with_base(base, {"build"}));
  EXPECT_EQ(build.status, 1);
  EXPECT_EQ(build.out, "");
  EXPECT_NE(build.err.find("演出序号"), std::string::npos) << build.err;
  EXPECT_FALSE(fs::exists(setlist()));

  Outcome show = run(with_base(base, {"show"}), "status\nnonesuch\nwait 1\nquit\nstatus\n");
  EXPECT_EQ(show.status, 0) << show.err;
  std::istringstream lines(show.out);
  std::vector<nlohmann::ordered_json> replies;
  for (std::string line; std::getline(lines, line);) {
    replies.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  }
  ASSERT_EQ(replies.size(), 2u) << show.out;
  EXPECT_EQ(replies[0].dump(), R"({"ok":true,"message":"","status":"尚未加载歌单（请先生成本场歌单）"})");
  EXPECT_EQ(replies[1]["ok"], false);
  EXPECT_EQ(replies[1]["status"], "");
}

// A configuration that does not read stops every command before it does anything: its reason
// on stderr, exit 1.
TEST_F(CliUsageTest, UnreadableConfigurationExitsOne) {
  write_text(base / "config.catalog.json",
             "{\n  \"audio_dirs\": [\"" + audio.string() + "\",],\n"
             "  \"catalog_file\": \"catalogs/总歌单.xlsx\"\n}");
  for (const std::string command : {"paths", "sync", "build", "show"}) {
    SCOPED_TRACE(command);
    Outcome o = run(with_base(base, {command}), "status\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("trailing comma at line 2"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(catalog()));
  }
}

}  // namespace
}  // namespace kestrune::cli
