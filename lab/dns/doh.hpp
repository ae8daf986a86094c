// DNS over HTTPS (RFC 8484) in front of the answer table: a query POSTed as an
// application/dns-message body, or sent with GET as the dns parameter in unpadded base64url, gets
// the DNS answer as an application/dns-message body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dns/answers.hpp"
#include "kit/http_types.hpp"

namespace lab::dns {

inline constexpr std::string_view DohPath = "/dns-query";
inline constexpr std::string_view DnsMessageType = "application/dns-message";
// Query bodies above this size are refused before they reach the handler.
inline constexpr std::size_t MaxQueryBody = 64 * 1024;

// 404 for another path, 405 for a method other than GET and POST, 415 for a POST of another content
// type, 400 for a GET without a decodable dns parameter and for a message shorter than a DNS header;
// otherwise 200 with the table's answer (itself saying FORMERR for a malformed query), to be cached
// for ttl seconds.
HttpReply answerDoh(const AnswerTable& table, std::uint32_t ttl, const HttpRequest& request);

}  // namespace lab::dns
