// The console driver's pedal (kestrune-cli pedal) on a real X display: its end without a display,
// on a display that does not answer, with every key held by another client, on a lost display, on
// a signal and with standard error on a closed pipe.
#include "driver_lines.hpp"
#include "kestrune/test_support/pedal_fixture.hpp"
#include "kestrune/test_support/subprocess.hpp"

namespace {

using kestrune::cli::own_lines;

// kestrune-cli pedal as a child process, its standard input held open by the test (closing it
// is the ordinary end), its standard output and error read by the test. The environment is
// this process's, with `set` put in (a value of nullptr takes a variable out).
class ConsoleDriver {
 public:
  ConsoleDriver(const fs::path& base, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, const char*>>& set = {}) {
    const fs::path cli = current_process_path().parent_path() / "kestrune-cli";
    if (!fs::exists(cli)) {
      error_ = "build kestrune-cli beside the tests: " + cli.string();
      return;
    }
    std::vector<std::string> argv_s = {cli.string(), "--base", base.string(), "pedal"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto& [name, value] : set) changes[name] = value ? std::optional<std::string>(value) : std::nullopt;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    pid_ = kestrune::test_support::spawn(
        argv_s, {.env = kestrune::test_support::environment_with(changes), .fds = {{in[0], 0}, {out[1], 1}, {err[1], 2}}});
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1], out_ = out[0], err_ = err[0];
    if (pid_ < 0) error_ = "cannot start " + cli.string();
  }
  ~ConsoleDriver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }
  ConsoleDriver(const ConsoleDriver&) = delete;
  ConsoleDriver& operator=(const ConsoleDriver&) = delete;

  // Closes the driver's standard input: it is at its end, as with </dev/null.
  void end_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Reads standard error until it holds `what` or it closes; the bound is only a safety net.
  bool stderr_says(const std::string& what) {
    const auto end = Clock::now() + 10s;
    while (err_text_.find(what) == std::string::npos && Clock::now() < end) {
      if (!read_some(err_, err_text_, 100)) break;
    }
    return err_text_.find(what) != std::string::npos;
  }
  // The n-th line on standard output (counting from 1).
  std::string stdout_line(int n = 1) {
    const auto end = Clock::now() + 5s;
    while (count(out_text_, "\n") < n && Clock::now() < end) {
      if (!read_some(out_, out_text_, 100)) break;
    }
    std::istringstream in(out_text_);
    std::string line;
    for (int i = 0; i < n; ++i) std::getline(in, line);
    return line;
  }
  // Waits for the end (bounded as a safety net) and reads what is left of standard error.
  std::optional<int> wait_status() {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (read_some(err_, err_text_, 0)) {
        }
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  const std::string& stderr_text() const { return err_text_; }

 private:
  static bool read_some(int fd, std::string& into, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return wait_ms > 0;  // nothing yet: go on waiting
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string error_, err_text_, out_text_;
};

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  return "exited with " + std::to_string(WEXITSTATUS(*status));
}

std::string last_line(const std::string& text) {
  const auto lines = own_lines(text);
  return lines.empty() ? std::string() : lines.back();
}

// No display to start on: the display is tried before anything about registering is said and
// before standard input is read, so there is one line, naming only what happened, and status 1,
// also when standard input is already at its end.
TEST_F(Pedal, ConsoleDriverWithoutADisplaySaysSoInOneLineAndExits1) {
  struct Case {
    const char* name;
    const char* display;  // nullptr: unset
    bool input_at_end;
    const char* line;
  };
  const char* unset = "踩钉热键未启动: 无法连接显示服务器: cannot open X display (DISPLAY is not set)";
  const char* refused = "踩钉热键未启动: 无法连接显示服务器: cannot open X display \":4711\": ";
  const Case cases[] = {
      {"DISPLAY unset, input open", nullptr, false, unset},
      {"DISPLAY unset, input at its end", nullptr, true, unset},
      {"DISPLAY names no server, input open", ":4711", false, refused},
      {"DISPLAY names no server, input at its end", ":4711", true, refused},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root_ / ("cli" + std::to_string(++run));
    ConsoleDriver driver(base, {}, {{"DISPLAY", c.display}});
    ASSERT_TRUE(driver.ok()) << driver.error();
    if (c.input_at_end) driver.end_input();
    const auto status = driver.wait_status();
    ASSERT_TRUE(status) << describe(status) << "\n" << driver.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe(status) << "\n" << driver.stderr_text();
    const std::string err = driver.stderr_text();
    const auto lines = own_lines(err);
    EXPECT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(last_line(err).rfind(c.line, 0), 0u) << err;
    if (!c.display) {
      EXPECT_EQ(count(err, "os error"), 0) << err;
    }
    const std::string log = read_file(base / "hotkey.log");
    EXPECT_EQ(count(log, "注册"), 0) << log;
  }
}

// The sockets a process holds open: the driver's connections to the display among them.
int socket_count(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Waits for the condition; the bound is only a safety net.
bool eventually(const std::function<bool()>& holds) {
  const auto end = Clock::now() + 20s;
  while (!holds() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  return holds();
}

// Once the server on `display` answers, another client can grab every pedal key: the driver holds
// none of them.
void expect_no_pedal_key_held(const std::string& display) {
  DisplayOverride d(display);
  kestrune::test_support::KeyHolder holder(ModifierFlags::alt(), {Key::Digit4, Key::Digit5, Key::Digit2, Key::Digit3});
  EXPECT_TRUE(holder.ok()) << "a key is held: " << holder.error();
}

// A display that takes the connection but does not answer (a stopped server, as a remote display
// over a dead link): the driver says so in one line and starts no pedal, and closed input, SIGINT
// and SIGTERM each still end it with their own status, whether they come while it tries the
// display or after the line. A server that answers later, while the driver waits or after it
// ended, starts nothing and finds no key held.
TEST_F(Pedal, ConsoleDriverOnADisplayThatDoesNotAnswerSaysSoAndEndsOnEachEnd) {
  enum class End { Input, Sigint, Sigterm };
  enum class When { WhileItTries, AfterTheLine };
  enum class Answer { Never, WhileItWaits, AfterTheEnd };
  struct Case {
    const char* name;
    End end;
    When when;
    Answer answer;
    int status;
  };
  const Case cases[] = {
      {"input closed after the line", End::Input, When::AfterTheLine, Answer::Never, 0},
      {"SIGINT after the line", End::Sigint, When::AfterTheLine, Answer::Never, 130},
      {"SIGTERM after the line", End::Sigterm, When::AfterTheLine, Answer::Never, 143},
      {"input closed while it tries the display", End::Input, When::WhileItTries, Answer::Never, 0},
      {"SIGINT while it tries the display", End::Sigint, When::WhileItTries, Answer::Never, 130},
      {"SIGTERM while it tries the display", End::Sigterm, When::WhileItTries, Answer::Never, 143},
      {"the display answers while it waits, then input closed", End::Input, When::AfterTheLine, Answer::WhileItWaits, 0},
      {"the display answers while it waits, then SIGINT", End::Sigint, When::AfterTheLine, Answer::WhileItWaits, 130},
      {"SIGTERM, then the display answers", End::Sigterm, When::AfterTheLine, Answer::AfterTheEnd, 143},
      {"SIGINT while it tries, then the display answers", End::Sigint, When::WhileItTries, Answer::AfterTheEnd, 130},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each case, continued and killed at the end of the case, also
    // when an assertion ends it early.
    kestrune::test_support::PrivateXServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string name = server.name();
    const std::string line = "踩钉热键未启动: 显示服务器没有应答: no answer from X display \"" + name + "\"";
    server.stop();
    const fs::path base = root_ / ("cli" + std::to_string(++run));
    ConsoleDriver driver(base, {}, {{"DISPLAY", name.c_str()}});
    ASSERT_TRUE(driver.ok()) << driver.error();
    const pid_t pid = driver.pid();
    if (c.when == When::WhileItTries) {
      // Its connection to the display is open: it waits for the server's answer.
      ASSERT_TRUE(eventually([&] { return socket_count(pid) > 0; })) << driver.stderr_text();
    } else {
      ASSERT_TRUE(driver.stderr_says(line + "\n")) << driver.stderr_text();
    }
    if (c.answer == Answer::WhileItWaits) {
      server.resume();
      // The answer has come once the driver has let go of every connection.
      ASSERT_TRUE(eventually([&] { return socket_count(pid) == 0; })) << driver.stderr_text();
      expect_no_pedal_key_held(name);
    }
    if (c.end == End::Input) driver.end_input();
    else ASSERT_EQ(kill(pid, c.end == End::Sigint ? SIGINT : SIGTERM), 0);
    const auto status = driver.wait_status();
    ASSERT_TRUE(status) << describe(status) << "\n" << driver.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << describe(status) << "\n" << driver.stderr_text();
    const std::string err = driver.stderr_text();
    EXPECT_EQ(own_lines(err), std::vector<std::string>{line}) << err;
    EXPECT_EQ(driver.stdout_line(), "");
    if (c.answer == Answer::AfterTheEnd) {
      server.resume();
      expect_no_pedal_key_held(name);
    }
    const std::string log = read_file(base / "hotkey.log");
    EXPECT_EQ(count(log, "注册"), 0) << log;
    EXPECT_EQ(count(log, "热键线程"), 0) << log;
  }
}

// The display goes away under the running driver: one line that says so, and status 1.
TEST_F(Pedal, ConsoleDriverWhoseDisplayIsLostSaysSoAndExits1) {
  kestrune::test_support::PrivateXServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string display = server.name();
  ConsoleDriver driver(root_ / "cli", {}, {{"DISPLAY", display.c_str()}});
  ASSERT_TRUE(driver.ok()) << driver.error();
  ASSERT_TRUE(driver.stderr_says("踩钉热键已启动 (X11 XGrabKey)\n")) << driver.stderr_text();
  server.kill(SIGKILL);
  const auto status = driver.wait_status();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe(status) << "\n" << driver.stderr_text();
  EXPECT_EQ(last_line(driver.stderr_text()), "踩钉热键已停止: 与显示服务器的连接已断开") << driver.stderr_text();
}

// The display stops answering under the running driver, so that the pedal's last requests wait
// for it: each end still ends the driver with its status and one line that says so, and once the
// server answers again it holds none of the driver's keys.
TEST_F(Pedal, ConsoleDriverWhoseDisplayStopsAnsweringStillEndsOnEachEnd) {
  struct Case {
    const char* name;
    int signal;  // 0: standard input closed
    int status;
  };
  const Case cases[] = {{"input closed", 0, 0}, {"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::test_support::PrivateXServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string name = server.name();
    ConsoleDriver driver(root_ / ("cli" + std::to_string(++run)), {}, {{"DISPLAY", name.c_str()}});
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(driver.stderr_says("踩钉热键已启动 (X11 XGrabKey)\n")) << driver.stderr_text();
    server.stop();
    if (c.signal == 0) driver.end_input();
    else ASSERT_EQ(kill(driver.pid(), c.signal), 0);
    const auto status = driver.wait_status();
    ASSERT_TRUE(status) << describe(status) << "\n" << driver.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << describe(status) << "\n" << driver.stderr_text();
    EXPECT_EQ(last_line(driver.stderr_text()), "踩钉热键未能停止: 显示服务器没有应答") << driver.stderr_text();
    server.resume();
    expect_no_pedal_key_held(name);
  }
}

// Every pedal key held by another client: the driver starts no pedal, says so in one line (no
// line that it started) and ends with status 1, holding none of the keys.
TEST_F(Pedal, ConsoleDriverWithEveryKeyHeldElsewhereSaysSoAndExits1) {
  kestrune::test_support::PrivateXServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  DisplayOverride display(server.name());
  const std::vector<Key> keys = {Key::Digit4, Key::Digit5, Key::Digit2, Key::Digit3};
  kestrune::test_support::KeyHolder holder(ModifierFlags::alt(), keys);
  ASSERT_TRUE(holder.ok()) << holder.error();
  const std::string name = server.name();
  ConsoleDriver driver(root_ / "cli", {}, {{"DISPLAY", name.c_str()}});
  ASSERT_TRUE(driver.ok()) << driver.error();
  const auto status = driver.wait_status();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe(status) << "\n" << driver.stderr_text();
  const std::string err = driver.stderr_text();
  EXPECT_EQ(last_line(err), "踩钉热键未启动: 全部踩钉键已被其他程序占用: Alt+4、Alt+5、Alt+2、Alt+3") << err;
  const auto lines = own_lines(err);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("踩钉热键", 0) == 0; }), 1)
      << err;
  EXPECT_EQ(count(err, "热键失败"), 4) << err;
  holder.release();
  kestrune::test_support::KeyHolder third(ModifierFlags::alt(), keys);
  EXPECT_TRUE(third.ok()) << third.error();
}

// Ctrl+C and SIGTERM end the driver cleanly with either audio output (SDL installs handlers of
// its own unless told not to): the pedal thread stops and lets its keys go, and the status is
// 130 or 143.
TEST_F(Pedal, ConsoleDriverEndsCleanlyOnSigintAndSigterm) {
  const bool pulse = std::getenv("KESTRUNE_PULSE") != nullptr;
  if (!pulse) std::cout << "[  SKIPPED ] the PulseAudio cases: no private PulseAudio server (scripts/test starts one)\n";
  struct Case {
    const char* name;
    bool sdl;
    int signal;
  };
  const Case cases[] = {{"SDL output, SIGINT", true, SIGINT},
                        {"SDL output, SIGTERM", true, SIGTERM},
                        {"PulseAudio output, SIGINT", false, SIGINT},
                        {"PulseAudio output, SIGTERM", false, SIGTERM}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sdl && !pulse) continue;
    const fs::path base = root_ / ("cli" + std::to_string(++run));
    std::vector<std::pair<std::string, const char*>> env;
    if (!c.sdl) env.emplace_back("SDL_AUDIODRIVER", nullptr);  // PulseAudio where a server answers
    ASSERT_TRUE(save_hotkey_config(base / "config.hotkey.json", quick()));
    ConsoleDriver driver(base, {(root_ / "songs").string()}, env);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(driver.stderr_says("踩钉热键已启动 (X11 XGrabKey)\n")) << driver.stderr_text();
    // A song is loaded and playing when the signal comes.
    keyboard_.tap(ModifierFlags::alt(), Key::Digit5);
    EXPECT_EQ(driver.stdout_line().rfind("{\"event\":\"hotkey-log\",\"payload\":\"✓ 踩钉 下一首: ", 0), 0u);
    std::this_thread::sleep_for(120ms);
    keyboard_.tap(ModifierFlags::alt(), Key::Digit2);
    EXPECT_EQ(driver.stdout_line(3), "{\"event\":\"hotkey-log\",\"payload\":\"✓ 踩钉 播放/暂停: 播放\"}");

    ASSERT_EQ(kill(driver.pid(), c.signal), 0);
    const auto status = driver.wait_status();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.signal)
        << describe(status) << "\n" << driver.stderr_text();
    EXPECT_EQ(count(read_file(base / "hotkey.log"), "] Linux 踩钉热键线程已退出\n"), 1) << "the pedal was stopped";
  }
}

// The console driver with standard error on a pipe whose reader is gone, as when whoever
// started it has stopped listening: every pedal line still reaches hotkey.log, a press still
// runs its action, and the driver lives until its standard input closes.
TEST_F(Pedal, ConsoleDriverWithStandardErrorOnAClosedPipeKeepsLoggingAndLives) {
  const fs::path cli = current_process_path().parent_path() / "kestrune-cli";
  ASSERT_TRUE(fs::exists(cli)) << "build kestrune-cli beside the tests: " << cli;
  const fs::path base = root_ / "cli";
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  close(err[0]);  // nobody reads standard error
  const pid_t pid = kestrune::test_support::spawn({cli.string(), "--base", base.string(), "pedal", (root_ / "songs").string()},
                                                 {.fds = {{in[0], 0}, {out[1], 1}, {err[1], 2}}});
  close(in[0]);
  close(out[1]);
  close(err[1]);
  ASSERT_GT(pid, 0);
  const fs::path log_file = base / "hotkey.log";
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 500 && count(read_file(log_file), "踩钉热键线程已启动") == 0; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(exited) << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                              : "exited with " + std::to_string(WEXITSTATUS(status)));

  keyboard_.tap(ModifierFlags::alt(), Key::Digit5);
  std::string line;
  char ch = 0;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1 && ::read(out[0], &ch, 1) == 1) line += ch;
  EXPECT_EQ(line.rfind("{\"event\":\"hotkey-log\",\"payload\":\"✓ 踩钉 下一首: ", 0), 0u) << line;
  wait_for_log_in(log_file, "] 踩钉触发: Next\n");

  close(in[1]);  // ends the driver
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
  const std::string text = read_file(log_file);
  for (const char* entry : {"] 使用 X11 XGrabKey 注册踩钉（进程: ", "] 踩钉触发: Next\n", "] Linux 踩钉热键线程已退出\n"}) {
    EXPECT_EQ(count(text, entry), 1) << entry << "\n" << text;
  }
}

}  // namespace
