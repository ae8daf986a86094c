// Mailbox files: address checking, writing a message and reading its code back.
#include "control/mailbox.hpp"

#include <cerrno>
#include <system_error>

#include "platform/base/files.hpp"

namespace lab {
namespace {

constexpr std::size_t MaxAddress = 254;
constexpr std::string_view CodeLine = "Your login code is ";
constexpr std::size_t CodeDigits = 6;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool plainLocalPart(std::string_view local) {
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
  if (local.find("..") != std::string_view::npos) return false;
  for (const char c : local) {
    if (!isAlnum(c) && c != '.' && c != '+' && c != '_' && c != '-') return false;
  }
  return true;
}

bool plainDomain(std::string_view domain) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::string> normalEmail(std::string_view address) {
  const auto first = address.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  address = address.substr(first, address.find_last_not_of(" \t\r\n") - first + 1);
  if (address.size() > MaxAddress) return std::nullopt;
  std::string email(address);
  for (char& c : email) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto at = email.find('@');
  if (at == std::string::npos || email.find('@', at + 1) != std::string::npos) return std::nullopt;
  if (!plainLocalPart(std::string_view(email).substr(0, at)) || !plainDomain(std::string_view(email).substr(at + 1))) {
    return std::nullopt;
  }
  return email;
}

void deliverLoginCode(const std::string& mailboxDir, const std::string& email, const std::string& code) {
  const std::string message = "To: " + email + "\nSubject: Your Tarnwick login code\n\n" + std::string(CodeLine) +
                              code + ".\nIt works once, for the next 10 minutes.\n";
  base::writeFileAtomic(mailboxDir, email, message, 0600);
}

std::optional<std::string> latestLoginCode(const std::string& mailboxDir, const std::string& email) {
  std::string message;
  try {
    message = base::readFile(mailboxDir + "/" + email);
  } catch (const std::system_error& err) {
    if (err.code().value() == ENOENT) return std::nullopt;
    throw;
  }
  const auto line = message.find(CodeLine);
  if (line == std::string::npos) return std::nullopt;
  const std::string code = message.substr(line + CodeLine.size(), CodeDigits);
  if (code.size() != CodeDigits || code.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return code;
}

}  // namespace lab
