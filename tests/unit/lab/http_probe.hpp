// A small HTTP/1.1 client over Unix sockets for the lab tests: sends exactly the bytes a test
// writes and reports exactly what came back, including a connection closed without an answer.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace labtest {

struct HttpAnswer {
  bool answered = false;  // false: the server closed the connection without sending a byte
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const;
};

inline const std::string LocalService = "/tarnwick.agent.v1.LocalService/";

// A POST request with Content-Length and Connection: close; extraHeaders are whole header lines.
std::string postRequest(const std::string& path, const std::string& body,
                        const std::string& contentType = "application/proto",
                        const std::vector<std::string>& extraHeaders = {"Connect-Protocol-Version: 1"});

// Connects and sends raw bytes; returns the connected descriptor.
int sendRequest(const std::string& socketPath, const std::string& raw);
// Reads one answer (up to Content-Length, or to the end of the stream) and closes the descriptor.
HttpAnswer receiveAnswer(int fd);
HttpAnswer roundTrip(const std::string& socketPath, const std::string& raw);

// A Connect unary call of a LocalService procedure with a binary request body.
HttpAnswer callProcedure(const std::string& socketPath, const std::string& method, const std::string& body = "");
// A POST of a JSON document to an admin route such as "/admin/fault", with token as the bearer token
// when it is not empty.
HttpAnswer postAdmin(const std::string& socketPath, const std::string& path, const std::string& json,
                     const std::string& token);

}  // namespace labtest
