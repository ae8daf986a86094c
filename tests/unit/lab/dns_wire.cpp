// Writing DNS queries and reading answers for the lab's DNS tests.
#include "dns_wire.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace labtest {
namespace {

// Writes DNS queries and decodes DNS answers in network byte order. wireHeader and wireQuery
// append fields to a string; readAnswer goes the other way, moving a Reader once through the
// message, so its reads must stay in wire order. Reading past the end throws, and so does content
// the tests have no use for, such as authority records.
void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A cursor over bytes it does not own: the message must outlive the Reader and the views that take
// returns.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint16_t u16() {
    // Read in a statement of its own because C++ does not fix the order in which the operands of |
    // are evaluated; two reads in one expression could swap the bytes.
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return (high << 16) | u16();
  }
  std::string_view take(std::size_t n) {
    need(n);
    const std::string_view part = bytes_.substr(at_, n);
    at_ += n;
    return part;
  }
  // A name: labels, and at most one pointer, which in an answer must lead back to the question's
  // name at offset 12 (itself without one); returns it dotted.
  std::string name(bool pointerAllowed = true) {
    std::string dotted;
    for (;;) {
      const std::uint8_t length = byte();
      if (length == 0) return dotted;
      if ((length & 0xC0) == 0xC0) {
        if (!pointerAllowed) throw std::runtime_error("a pointer in the question's name");
        // Six bits of the first byte and all of the second: C0 0C gives 12, the first byte after
        // the header.
        const int offset = ((length & 0x3F) << 8) | byte();
        if (offset != 12) throw std::runtime_error("a name points to offset " + std::to_string(offset));
        // A second Reader follows the pointer, so this one stays just behind it, where the
        // record's type begins. Passing false keeps a pointer in the question from recursing
        // without end.
        Reader question(bytes_);
        question.take(12);
        return dotted + question.name(false);
      }
      if (!dotted.empty()) dotted += '.';
      dotted += take(length);
    }
  }

 private:
  void need(std::size_t n) const {
    // at_ moves only after this check, so it never passes the size and the subtraction cannot
    // wrap.
    if (bytes_.size() - at_ < n) throw std::runtime_error("DNS answer cut short");
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::string wireHeader(std::uint16_t id, std::uint16_t flags, std::uint16_t questions) {
  std::string out;
  put16(out, id);
  put16(out, flags);
  put16(out, questions);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  return out;
}

std::string wireQuery(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t klass,
                      bool recursionDesired) {
  std::string out = wireHeader(id, recursionDesired ? 0x0100 : 0, 1);
  // Each round writes one label, so "web.test" becomes 3 "web" 4 "test". An empty name skips the
  // loop and leaves only the root's zero byte. Lengths are not checked here, so labels must stay
  // within 63 bytes.
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out += label;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back('\0');
  put16(out, type);
  put16(out, klass);
  return out;
}

DnsAnswer readAnswer(std::string_view message) {
  Reader in(message);
  DnsAnswer answer;
  answer.id = in.u16();
  const std::uint16_t flags = in.u16();
  // For example, 0x8183 is a response with RD and RA set, opcode 0 and rcode 3.
  answer.response = (flags & 0x8000) != 0;
  answer.opcode = (flags >> 11) & 0xF;
  answer.recursionDesired = (flags & 0x0100) != 0;
  answer.recursionAvailable = (flags & 0x0080) != 0;
  answer.rcode = flags & 0xF;
  answer.questions = in.u16();
  const int records = in.u16();
  // || works from left to right, so this reads the authority count and then the additional count;
  // it skips the second read only when it throws anyway.
  if (in.u16() != 0 || in.u16() != 0) throw std::runtime_error("authority or additional records in an answer");
  for (int i = 0; i < answer.questions; ++i) {
    answer.questionName = in.name();
    answer.questionType = in.u16();
    answer.questionClass = in.u16();
  }
  for (int i = 0; i < records; ++i) {
    // Called to move past the owner name, which is not kept.
    in.name();
    const std::uint16_t type = in.u16();
    if (in.u16() != ClassIn) throw std::runtime_error("a record of another class");
    answer.recordTypes.push_back(type);
    answer.ttls.push_back(in.u32());
    const std::string_view data = in.take(in.u16());
    char text[INET6_ADDRSTRLEN] = {};
    // Checking the size along with the type also ensures that inet_ntop finds the 4 or 16 bytes it
    // reads.
    const bool v4 = type == QueryA && data.size() == 4;
    const bool v6 = type == QueryAaaa && data.size() == 16;
    if (!v4 && !v6) throw std::runtime_error("record data of " + std::to_string(data.size()) + " bytes for type " + std::to_string(type));
    inet_ntop(v4 ? AF_INET : AF_INET6, data.data(), text, sizeof text);
    answer.addresses.emplace_back(text);
  }
  return answer;
}

}  // namespace labtest
