// The DNS wire format (RFC 1035) as far as a stub resolver's questions need it: reading a query's
// header and its one question, and writing the answer with address records. Names in questions are
// taken uncompressed only, so that no input can make the reader jump around the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab::dns {

inline constexpr std::size_t HeaderSize = 12;
inline constexpr std::size_t MaxNameSize = 255;   // a name's wire form, length bytes and root included
inline constexpr std::size_t MaxLabelSize = 63;
inline constexpr std::size_t MaxMessageSize = 65535;

inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypeAaaa = 28;
inline constexpr std::uint16_t ClassIn = 1;

enum class Rcode : std::uint8_t { NoError = 0, FormErr = 1, NxDomain = 3, NotImp = 4, Refused = 5 };

struct Question {
  std::string name;  // wire form as sent: length-prefixed labels ending in the zero-length root label
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

// What a query asks and what of it could be read.
struct Query {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // the header's second 16 bits
  // The question when there is exactly one and it could be read.
  std::optional<Question> question;
  // NoError for a well-formed standard query; FormErr when the message is not one (a response, not
  // exactly one question, a question that is cut short, too long or compressed); NotImp for an
  // opcode other than QUERY.
  Rcode problem = Rcode::NoError;
};

// Reads a query. nullopt when the message is shorter than a DNS header, so that not even its ID can
// be answered. Records after the question (an EDNS OPT record, say) are ignored.
std::optional<Query> parseQuery(std::string_view message);

// The answer to `query`: its ID, opcode and RD bit, QR and RA set, rcode, the question echoed as it
// came when it was read, and one record of the question's type and class IN per entry of rdata
// (each the record's data: 4 bytes for A, 16 for AAAA), with the question's name and ttl. Throws
// std::length_error when the message would not fit in 65535 bytes.
std::string encodeResponse(const Query& query, Rcode rcode, const std::vector<std::string>& rdata, std::uint32_t ttl);

// The wire form of a dotted name ("example.test", a trailing dot allowed, "." the root), or nullopt
// when a label is empty or longer than 63 bytes or the name longer than 255 bytes in wire form.
std::optional<std::string> encodeName(std::string_view text);

// A name's wire form with ASCII letters in lower case: names compare equal when these do.
std::string foldName(std::string_view wireName);

}  // namespace lab::dns
