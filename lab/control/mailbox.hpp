// The control plane's "e-mail": a login code is delivered as a short message in a file named after
// the address in the mailbox folder, the latest message replacing the one before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lab {

// The address in the form used as account key and file name: trimmed and lower case. Only plain
// addresses are accepted (letters, digits and ".+_-" before one "@", a dotted host name after it),
// so that an address can never name a path outside the mailbox folder; anything else is nullopt.
std::optional<std::string> normalEmail(std::string_view address);

// Writes the message holding code to "<mailboxDir>/<email>"; email must be normal.
void deliverLoginCode(const std::string& mailboxDir, const std::string& email, const std::string& code);

// The code in the latest message to email, or nullopt when there is none.
std::optional<std::string> latestLoginCode(const std::string& mailboxDir, const std::string& email);

}  // namespace lab
