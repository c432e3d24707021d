// The MP3 frame scan on content made to cost it the most, against its anchors, in one run.
// Each file is opened as the engine opens a track for `start` and every `next`, with the audio
// lock held (AudioDecoder::open, whose frame scan runs when libsndfile does not place the
// audio), and scanned alone (find_mp3_audio_start over the file, read as the decoder reads it):
//   - 4 zero bytes, then 1 MiB of free-format headers that never make a run, the other shapes
//     of such headers that cost the scan most (kestrune/test_support/mp3_lookalikes.hpp), and
//     1 MiB of 0xFF bytes, against 4 zero bytes and 1 MiB of random bytes, and against 4 zero
//     bytes and 1 MiB of headers with a bitrate at their worst. Goal: no file more than 10x the
//     random bytes (ratio of the medians of the opens);
//   - usual files: lame MP3s of 30 s without and with an ID3v2 tag (title, artist, a 200 KiB
//     cover), one in free format, and two behind 500 random bytes.
// The rounds go through every file in turn; min/median/max over them, in ms.
// Usage: mp3_scan_vs_random [ROUNDS]            (default 15)
//        mp3_scan_vs_random --write DIR         writes the files to DIR
//        mp3_scan_vs_random --time DIR ROUNDS   one line per file and round, "result file=NAME
//            open_ms=X scan_ms=Y opened=0|1 found=0|1", after a warm-up on two of the files
//            (bench/mp3_scan_vs_previous.sh runs it from this build and an earlier one)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrune/test_support/mp3_lookalikes.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "playback/audio_decoder.hpp"
#include "playback/mp3_sync.hpp"

namespace fs = std::filesystem;
using namespace kestrune::core;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen() & 0xFF);
  return out;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// The files in the order of the table: the shapes that cost most, the anchors, the usual files.
const std::vector<std::string> kHostile = {"free_format_lookalikes",
                                           "free_format_lookalikes_then_bitrate_ones",
                                           "free_format_lookalikes_far_apart_among_0xff_bytes", "0xff_bytes"};
const std::vector<std::string> kAnchors = {"random_bytes", "bitrate_lookalikes"};
const std::vector<std::string> kUsual = {"lame_192k", "lame_192k_id3v2_cover", "lame_free_format_200k",
                                         "lame_192k_behind_500_random_bytes",
                                         "lame_free_format_200k_behind_500_random_bytes"};

void write_files(const fs::path& dir) {
  namespace ts = kestrune::test_support;
  fs::create_directories(dir);
  const Bytes lead(4, 0x00);
  const auto put = [&](const std::string& name, const Bytes& bytes) {
    write_file(dir / (name + ".mp3"), bytes);
  };
  put("free_format_lookalikes", lead + ts::free_format_lookalikes(kMiB));
  put("free_format_lookalikes_then_bitrate_ones",
      lead + ts::free_format_lookalikes(64 * 1024) + ts::bitrate_lookalikes(kMiB - 64 * 1024));
  put("free_format_lookalikes_far_apart_among_0xff_bytes", lead + ts::free_format_lookalikes(kMiB, 1000));
  put("0xff_bytes", lead + Bytes(kMiB, 0xFF));
  put("random_bytes", lead + random_bytes(kMiB, 1));
  put("bitrate_lookalikes", lead + ts::bitrate_lookalikes(kMiB));

  const fs::path wav = dir / "song.wav", cover = dir / "cover.jpg";
  run("sox -q -n -r 44100 -c 2 -b 16 '" + wav.string() + "' synth 30 sine 440 vol 0.3");
  // Any bytes behind a JPEG's first marker pass for a cover.
  write_file(cover, Bytes{0xFF, 0xD8, 0xFF, 0xE0} + random_bytes(200 * 1024, 2) + Bytes{0xFF, 0xD9});
  const auto lame = [&](const std::string& name, const std::string& options) {
    run("lame --quiet " + options + " '" + wav.string() + "' '" + (dir / (name + ".mp3")).string() + "'");
  };
  lame("lame_192k", "-b 192");
  lame("lame_192k_id3v2_cover", "-b 192 --tt Title --ta Artist --add-id3v2 --ti '" + cover.string() + "'");
  lame("lame_free_format_200k", "--freeformat -b 200");
  put("lame_192k_behind_500_random_bytes", random_bytes(500, 3) + read_file(dir / "lame_192k.mp3"));
  put("lame_free_format_200k_behind_500_random_bytes",
      random_bytes(500, 4) + read_file(dir / "lame_free_format_200k.mp3"));
  fs::remove(wav);
  fs::remove(cover);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Times {
  double open_ms, scan_ms;
  bool opened, found;
};

Times time_file(const fs::path& p) {
  Times t{};
  auto t0 = Clock::now();
  {
    auto opened = AudioDecoder::open(p);
    t.open_ms = ms_since(t0);
    t.opened = opened.ok();
  }
  // The scan alone, through a buffered file as the decoder reads it.
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return t;
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  t0 = Clock::now();
  const auto start = find_mp3_audio_start([f](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return std::size_t{0};
    return std::fread(out.data(), 1, out.size(), f);
  });
  t.scan_ms = ms_since(t0);
  t.found = start.has_value();
  std::fclose(f);
  return t;
}

std::vector<std::string> every_file() {
  std::vector<std::string> all = kHostile;
  all.insert(all.end(), kAnchors.begin(), kAnchors.end());
  all.insert(all.end(), kUsual.begin(), kUsual.end());
  return all;
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    write_files(argv[2]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--time") == 0) {
    const fs::path dir = argv[2];
    const int rounds = std::atoi(argv[3]);
    // A warm process, as the engine's is: the decoder's library loaded, memory for a window had.
    time_file(dir / "random_bytes.mp3");
    time_file(dir / "lame_192k.mp3");
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& name : every_file()) {
        const Times t = time_file(dir / (name + ".mp3"));
        std::printf("result file=%s open_ms=%.4f scan_ms=%.4f opened=%d found=%d\n", name.c_str(), t.open_ms,
                    t.scan_ms, t.opened ? 1 : 0, t.found ? 1 : 0);
      }
      std::fflush(stdout);
    }
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  kestrune::test_support::TempDir dir("kestrune-mp3-scan-bench");
  write_files(dir.path());
  std::map<std::string, std::vector<double>> open_ms, scan_ms;
  std::map<std::string, Times> last;
  for (const std::string& name : every_file())
    time_file(dir.path() / (name + ".mp3"));  // warm the page cache
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& name : every_file()) {
      const Times t = time_file(dir.path() / (name + ".mp3"));
      open_ms[name].push_back(t.open_ms);
      scan_ms[name].push_back(t.scan_ms);
      last[name] = t;
    }
  }

  const double random = spread(open_ms["random_bytes"]).median;
  const double bitrate = spread(open_ms["bitrate_lookalikes"]).median;
  std::printf(
      "MP3 frame scan, %d rounds; ms, min / median / max; the ratios are of the medians of the opens\n",
      rounds);
  std::printf("  %-50s %-26s %-26s %s\n", "file", "open (as the engine does)", "scan alone", "decoder, scan");
  for (const std::string& name : every_file()) {
    const Spread o = spread(open_ms[name]), s = spread(scan_ms[name]);
    std::printf("  %-50s %7.3f %7.3f %8.3f   %7.3f %7.3f %8.3f   %s, %s", name.c_str(), o.min, o.median,
                o.max, s.min, s.median, s.max, last[name].opened ? "opens" : "fails",
                last[name].found ? "run   " : "no run");
    if (std::find(kUsual.begin(), kUsual.end(), name) == kUsual.end())
      std::printf("   %6.2fx random  %6.2fx bitrate", o.median / random, o.median / bitrate);
    std::printf("\n");
  }
  double worst = 0;
  for (const std::string& name : kHostile) worst = std::max(worst, spread(open_ms[name]).median / random);
  std::printf("  worst of the files made to cost most: %.2fx the random bytes (goal at most 10x) %s\n", worst,
              worst <= 10 ? "ok" : "MISS");
  return 0;
}
