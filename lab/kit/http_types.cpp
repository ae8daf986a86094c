// Small helpers of the plain HTTP values.
#include "kit/http_types.hpp"

namespace lab {

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::string bearerToken(const HttpRequest& request) {
  const std::string value = request.header("authorization");
  constexpr std::string_view Scheme = "bearer ";
  if (value.size() <= Scheme.size()) return {};
  for (std::size_t i = 0; i < Scheme.size(); ++i) {
    const char c = value[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != Scheme[i]) return {};
  }
  return value.substr(Scheme.size());
}

HttpReply HttpReply::text(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(body);
  return reply;
}

}  // namespace lab
