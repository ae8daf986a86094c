// Raw-socket HTTP exchanges for the lab tests.
#include "http_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace labtest {
namespace {

// Exchanges HTTP/1.1 messages over a Unix socket, with requests given as raw text so that a caller
// decides every byte. sendRequest connects, writes and returns the open descriptor; receiveAnswer
// reads until parseAnswer finds the answer complete or reading ends, then closes it. A caller may
// use the two apart, to do something between them, but then owns the descriptor until
// receiveAnswer takes it. roundTrip joins them, and callProcedure and postAdmin build their
// requests on top of it.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Parses what has arrived; returns true once the answer is complete according to its Content-Length.
bool parseAnswer(const std::string& data, HttpAnswer& answer) {
  const auto headerEnd = data.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  // Each new chunk has the whole answer parsed again from the start, so headers from the previous
  // pass are dropped first.
  answer.headers.clear();
  std::string_view head(data.data(), headerEnd);
  const auto firstLineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, firstLineEnd);
  const auto space = statusLine.find(' ');
  // "HTTP/1.1 404 Not Found" gives 404; a line without a space, or without digits after it, gives
  // 0.
  answer.status = space == std::string_view::npos ? 0 : std::atoi(std::string(statusLine.substr(space + 1, 3)).c_str());
  std::size_t pos = firstLineEnd == std::string_view::npos ? head.size() : firstLineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string value(line.substr(colon + 1));
      // For a value of nothing but spaces the search returns npos, and erase then empties the
      // string.
      value.erase(0, value.find_first_not_of(' '));
      answer.headers[lowerCase(std::string(line.substr(0, colon)))] = value;
    }
    pos = end + 2;
  }
  answer.body = data.substr(headerEnd + 4);
  const auto length = answer.headers.find("content-length");
  // Without a Content-Length the answer never counts as complete, so receiveAnswer goes on until
  // the peer closes or the timeout strikes.
  return length != answer.headers.end() && answer.body.size() >= std::stoul(length->second);
}

}  // namespace

// parseAnswer stores names in lower case, so ask for them that way. A missing header and an empty
// one look the same.
std::string HttpAnswer::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Lines in extraHeaders come without a line ending, which is added here. An empty contentType
// leaves that header out.
std::string postRequest(const std::string& path, const std::string& body, const std::string& contentType,
                        const std::vector<std::string>& extraHeaders) {
  std::string raw = "POST " + path + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n";
  if (!contentType.empty()) raw += "Content-Type: " + contentType + "\r\n";
  for (const auto& line : extraHeaders) raw += line + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return raw;
}

int sendRequest(const std::string& socketPath, const std::string& raw) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    throw std::runtime_error("connect " + socketPath + ": " + std::strerror(errno));
  }
  // The limit holds for each blocking call, so a silent server makes send or recv fail after ten
  // seconds instead of hanging the test.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  std::size_t sent = 0;
  while (sent < raw.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    // A failed send throws nothing: the server may have answered before reading everything, and
    // receiveAnswer can still pick that answer up.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

HttpAnswer receiveAnswer(int fd) {
  HttpAnswer answer;
  std::string data;
  char chunk[16384];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    if (parseAnswer(data, answer)) break;
  }
  close(fd);
  // True as soon as one byte has arrived, even if the answer is incomplete.
  answer.answered = !data.empty();
  parseAnswer(data, answer);
  return answer;
}

HttpAnswer roundTrip(const std::string& socketPath, const std::string& raw) {
  return receiveAnswer(sendRequest(socketPath, raw));
}

HttpAnswer callProcedure(const std::string& socketPath, const std::string& method, const std::string& body) {
  return roundTrip(socketPath, postRequest(LocalService + method, body));
}

HttpAnswer postAdmin(const std::string& socketPath, const std::string& path, const std::string& json,
                     const std::string& token) {
  std::vector<std::string> headers;
  // An empty token sends no Authorization header at all, rather than one with an empty credential.
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  return roundTrip(socketPath, postRequest(path, json, "application/json", headers));
}

}  // namespace labtest
