#pragma once
// Other programs for tests and benchmarks: started with their standard streams where the caller
// wants them, waited for within a bound, or run whole with their output captured.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrune/test_support/temp_dir.hpp"

extern char** environ;

namespace kestrune::test_support {

struct SpawnOptions {
  // Files for standard input, output and error; empty leaves the stream this process's own.
  std::filesystem::path in{}, out{}, err{};
  // The whole environment as NAME=value entries; nothing gives this process's.
  std::optional<std::vector<std::string>> env{};
  std::filesystem::path cwd{};  // the working folder; empty: this process's
  // Descriptors of this process given to the child as (ours, its number), pipe ends for example.
  std::vector<std::pair<int, int>> fds{};
};

// This process's environment with some variables set (a value) or taken out (nullopt).
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!changes.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// Starts argv[0] (looked up in PATH when it has no slash); its pid, or -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& o = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!o.in.empty()) posix_spawn_file_actions_addopen(&fa, 0, o.in.c_str(), O_RDONLY, 0);
  if (!o.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!o.err.empty()) posix_spawn_file_actions_addopen(&fa, 2, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (const auto& [ours, theirs] : o.fds) posix_spawn_file_actions_adddup2(&fa, ours, theirs);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), o.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The wait status once the process has ended; nullopt when it still ran at the limit, and then
// it is killed and reaped.
inline std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Sends the signal (SIGTERM unless told otherwise) and reaps the process.
inline void stop(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

struct RunOptions {
  std::string input{};                            // standard input
  std::optional<std::vector<std::string>> env{};  // as in SpawnOptions
  std::filesystem::path cwd{};                    // as in SpawnOptions
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct Ran {
  int status = -1;  // exit status; -1 when the program did not exit by itself
  bool timed_out = false;
  std::string out, err;
};

// Runs the program to its end (or kills it at the limit) with its output captured.
inline Ran run(const std::vector<std::string>& argv, const RunOptions& o = {}) {
  TempDir io("kestrune-run");
  write_file(io / "in", o.input);
  Ran r;
  const pid_t pid = spawn(argv, {io / "in", io / "out", io / "err", o.env, o.cwd, {}});
  if (pid < 0) return r;
  const auto status = wait_within(pid, o.limit);
  r.timed_out = !status;
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

// The path in single quotes for /bin/sh.
inline std::string shell_quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// What the shell command writes on its standard output (its errors thrown away).
inline std::string shell_output(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The id of a process that has ended and been reaped: no process has it now.
inline pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

// Whether the shell command succeeds, its output thrown away.
inline bool shell_ok(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kestrune::test_support
