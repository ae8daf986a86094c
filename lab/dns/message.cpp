// Reading DNS queries and writing their answers, byte by byte with every length checked.
#include "dns/message.hpp"

#include <stdexcept>

namespace lab::dns {
namespace {

// These masks apply to the header's second 16 bits: QR is the top bit, the opcode the four bits
// below it, and the rcode goes into the lowest four.
constexpr std::uint16_t FlagResponse = 0x8000;
constexpr std::uint16_t FlagRecursionDesired = 0x0100;
constexpr std::uint16_t FlagRecursionAvailable = 0x0080;
constexpr std::uint16_t OpcodeMask = 0x7800;
constexpr std::uint8_t LabelKindMask = 0xC0;  // 00: a label; 11: a compression pointer; else reserved
// Where the question's name starts in a message: the answers' names point there.
constexpr std::uint16_t QuestionNamePointer = 0xC000 | HeaderSize;

// The caller must make sure that at + 1 is inside bytes. The casts to unsigned char keep a byte
// such as 0x80 from being sign-extended and spoiling the high bits.
std::uint16_t read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// High half first, as DNS numbers are big-endian: a ttl of 60 is written 00 00 00 3C.
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// The uncompressed name at `at`, or nullopt when it runs past the end, uses a pointer or a reserved
// label kind, or is longer than a name may be.
std::optional<std::string> readName(std::string_view message, std::size_t at) {
  const std::size_t start = at;
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const auto length = static_cast<unsigned char>(message[at]);
    // With the two top bits clear a length is at most 63, and refusing pointers means at only
    // moves forward, so the loop ends.
    if ((length & LabelKindMask) != 0) return std::nullopt;
    const std::size_t end = at + 1 + length;
    // Checked before at moves on. For 01 'a' 04 't' 'e' 's' 't' 00, end is 2, 7 and then 8 bytes
    // past start, and the 8 bytes including the root are returned.
    if (end - start > MaxNameSize || end > message.size()) return std::nullopt;
    at = end;
    if (length == 0) return std::string(message.substr(start, end - start));
  }
}

}  // namespace

std::optional<Query> parseQuery(std::string_view message) {
  if (message.size() < HeaderSize) return std::nullopt;
  Query query;
  query.id = read16(message, 0);
  query.flags = read16(message, 2);
  // ID and flags are stored before the first check that can fail, so encodeResponse can still echo
  // them. This test comes before the opcode's: a message with another opcode and no question gets
  // FormErr, not NotImp.
  if ((query.flags & FlagResponse) != 0 || read16(message, 4) != 1) {
    query.problem = Rcode::FormErr;
    return query;
  }
  if ((query.flags & OpcodeMask) != 0) {
    query.problem = Rcode::NotImp;
    return query;
  }
  const auto name = readName(message, HeaderSize);
  // The 4 bytes are type and class. An 8-byte name needs a message of at least 12 + 8 + 4 = 24
  // bytes, with the type at 20 and the class at 22.
  if (!name || HeaderSize + name->size() + 4 > message.size()) {
    query.problem = Rcode::FormErr;
    return query;
  }
  const std::size_t fields = HeaderSize + name->size();
  query.question = Question{*name, read16(message, fields), read16(message, fields + 2)};
  return query;
}

std::string encodeResponse(const Query& query, Rcode rcode, const std::vector<std::string>& rdata, std::uint32_t ttl) {
  std::string out;
  put16(out, query.id);
  // Only opcode and RD are taken from the query; its other flag bits are dropped. A query with
  // flags 0x0100 answered NxDomain gives 0x8000 | 0x0100 | 0x0080 | 3 = 0x8183.
  put16(out, static_cast<std::uint16_t>(FlagResponse | (query.flags & (OpcodeMask | FlagRecursionDesired)) |
                                        FlagRecursionAvailable | static_cast<std::uint16_t>(rcode)));
  const bool echo = query.question.has_value();
  // Each record takes its type from the question and its name by a pointer to it, so there can be
  // no records without one.
  if (!echo && !rdata.empty()) throw std::invalid_argument("DNS answer records without a question");
  if (rdata.size() > 0xFFFF) throw std::length_error("too many DNS answer records");
  // The four counts in header order: questions, answers, authority and additional records.
  put16(out, echo ? 1 : 0);
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  put16(out, 0);
  put16(out, 0);
  if (echo) {
    out += query.question->name;
    put16(out, query.question->type);
    put16(out, query.question->klass);
  }
  for (const std::string& data : rdata) {
    // A record has 12 bytes before its data: pointer 2, type 2, class 2, ttl 4 and data length 2.
    // An A record thus takes 16 bytes and an AAAA record 28. The size is tested before anything of
    // the record is appended.
    if (out.size() + 12 + data.size() > MaxMessageSize || data.size() > 0xFFFF) {
      throw std::length_error("DNS answer over 65535 bytes");
    }
    put16(out, QuestionNamePointer);
    put16(out, query.question->type);
    put16(out, ClassIn);
    put32(out, ttl);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out += data;
  }
  return out;
}

std::optional<std::string> encodeName(std::string_view text) {
  // The root needs its own case: without its dot it would be an empty label, which is refused
  // below.
  if (text == ".") return std::string(1, '\0');
  // Only one dot is dropped, so "a.." still ends in an empty label and is refused.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string wire;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    // The limit of 63 also keeps the top two bits of the length byte clear, which readName demands
    // of a label. Empty text and "a..b" fail here.
    if (label.empty() || label.size() > MaxLabelSize) return std::nullopt;
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  wire.push_back('\0');
  // Counts length bytes and root: "example.test" takes 1 + 7 + 1 + 4 + 1 = 14 bytes.
  if (wire.size() > MaxNameSize) return std::nullopt;
  return wire;
}

std::string foldName(std::string_view wireName) {
  // Length bytes are at most 63, below 'A', so folding every byte leaves them as they are.
  std::string folded(wireName);
  for (char& c : folded) {
    // An explicit ASCII range, so the result does not depend on the locale and bytes above 127
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace lab::dns
