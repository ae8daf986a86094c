// Filling the answer table from the command line and answering queries from it.
#include "dns/answers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

#include "dns/message.hpp"

namespace lab::dns {

void AnswerTable::add(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) throw std::invalid_argument("wants NAME=ADDRESS, got \"" + std::string(entry) + "\"");
  const std::string name(entry.substr(0, equals));
  const std::string address(entry.substr(equals + 1));
  const auto wire = encodeName(name);
  if (!wire || name == ".") throw std::invalid_argument("not a domain name: \"" + name + "\"");
  std::string bytes(16, '\0');
  bool v4 = false;
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    bytes.resize(4);
    v4 = true;
  } else if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
    throw std::invalid_argument("not an IP address: \"" + address + "\"");
  }
  Addresses& known = names_[foldName(*wire)];
  std::vector<std::string>* family = v4 ? &known.v4 : &known.v6;
  if (std::find(family->begin(), family->end(), bytes) != family->end()) return;
  if (known.v4.size() + known.v6.size() >= MaxAddressesPerName) {
    throw std::invalid_argument("more than " + std::to_string(MaxAddressesPerName) + " addresses for \"" + name + "\"");
  }
  family->push_back(std::move(bytes));
}

std::optional<std::string> AnswerTable::answer(std::string_view message, std::uint32_t ttl) const {
  const auto query = parseQuery(message);
  if (!query) return std::nullopt;
  if (query->problem != Rcode::NoError) return encodeResponse(*query, query->problem, {}, ttl);
  const Question& question = *query->question;
  if (question.klass != ClassIn) return encodeResponse(*query, Rcode::Refused, {}, ttl);
  const auto found = names_.find(foldName(question.name));
  if (found == names_.end()) return encodeResponse(*query, Rcode::NxDomain, {}, ttl);
  if (question.type == TypeA) return encodeResponse(*query, Rcode::NoError, found->second.v4, ttl);
  if (question.type == TypeAaaa) return encodeResponse(*query, Rcode::NoError, found->second.v6, ttl);
  return encodeResponse(*query, Rcode::NoError, {}, ttl);
}

}  // namespace lab::dns
