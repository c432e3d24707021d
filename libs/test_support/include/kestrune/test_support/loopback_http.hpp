#pragma once
// A free loopback port and one HTTP/1.1 request with a JSON body: enough to talk to WebKitWebDriver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kestrune::test_support {

using nlohmann::json;

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One HTTP/1.1 request to 127.0.0.1; gives the response body, or nothing when no connection.
inline std::optional<json> http(int port, const std::string& method, const std::string& path,
                                const json& body = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval limit{20, 0};  // a driver that stops answering fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string payload = body.is_null() ? "" : body.dump();
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                    "\r\n\r\n" + payload;
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
  close(fd);
  auto cut = resp.find("\r\n\r\n");
  if (cut == std::string::npos) return json();
  return json::parse(resp.substr(cut + 4), nullptr, false);
}

// A new session of the WebDriver at `port`, asked for until the browser it drives answers (about
// ten seconds at the most); its id, or "" when none came.
inline std::string new_webdriver_session(int port) {
  for (int i = 0; i < 50; ++i) {
    auto s = http(port, "POST", "/session", {{"capabilities", {{"alwaysMatch", json::object()}}}});
    if (s && s->contains("value") && (*s)["value"].contains("sessionId")) return (*s)["value"]["sessionId"];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

}  // namespace kestrune::test_support
