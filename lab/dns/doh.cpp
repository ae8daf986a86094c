// Taking DNS queries out of HTTP requests and putting the answers back.
#include "dns/doh.hpp"

#include <optional>
#include <string>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"

namespace lab::dns {
namespace {

// The media type of a Content-Type value, without parameters or surrounding blanks, in lower case.
std::string mediaType(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/DNS-Message ;
  // x=1" is cut to "Application/DNS-Message ", then trimmed and lowered to
  // "application/dns-message".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The value of the first parameter `name` in a query string, or nullopt.
std::optional<std::string_view> queryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The pair must be longer than the name, so pair[name.size()] exists. For "dns", the pair
    // "dnsx=1" fails on the 'x', and "dns=" matches with an empty value, which is not the same as
    // nullopt. Nothing is percent-decoded.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    // The last pair has no '&' after it; going on would add 1 to npos and remove nothing, so the
    // loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

// Both methods only fill message with the raw DNS bytes; from there on POST and GET share one
// path. Failures of HTTP are told by status, failures of DNS by the rcode within a 200 answer.
HttpReply answerDoh(const AnswerTable& table, std::uint32_t ttl, const HttpRequest& request) {
  if (request.path != DohPath) return HttpReply::text(404, "not found\n");
  std::string message;
  if (request.method == "POST") {
    if (mediaType(request.header("content-type")) != DnsMessageType) {
      return HttpReply::text(415, "a query is sent as " + std::string(DnsMessageType) + "\n");
    }
    message = request.body;
  } else if (request.method == "GET") {
    const auto encoded = queryParameter(request.query, "dns");
    if (!encoded) return HttpReply::text(400, "missing the dns parameter\n");
    // Bad base64url comes from the client, so the decoder's exception becomes a 400 here instead
    // of leaving the handler.
    try {
      const auto bytes = base::base64Decode(*encoded, base::Base64::UrlUnpadded);
      message.assign(bytes.begin(), bytes.end());
    } catch (const base::Error& err) {
      return HttpReply::text(400, std::string("the dns parameter is not base64url: ") + err.what() + "\n");
    }
  } else {
    HttpReply reply = HttpReply::text(405, "method not allowed\n");
    // HTTP requires a 405 to list the methods that are allowed.
    reply.headers.emplace_back("Allow", "GET, POST");
    return reply;
  }
  auto answer = table.answer(message, ttl);
  // Without a full header there is no query ID to answer, so the refusal can only be an HTTP one.
  if (!answer) return HttpReply::text(400, "not a DNS message\n");
  HttpReply reply;
  // The HTTP lifetime equals the records' ttl, so a cache following it does not keep the answer
  // longer than its records may live.
  reply.headers = {{"Content-Type", std::string(DnsMessageType)}, {"Cache-Control", "max-age=" + std::to_string(ttl)}};
  reply.body = std::move(*answer);
  return reply;
}

}  // namespace lab::dns
