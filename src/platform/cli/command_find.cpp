// Finding the command that the leading words name, and "Did you mean this?" suggestions for a
// word that names none.
#include <algorithm>
#include <cctype>

#include "platform/base/go_quote.hpp"
#include "platform/cli/command_impl.hpp"

namespace cli {
namespace {

constexpr size_t None = static_cast<size_t>(-1);
constexpr size_t SuggestionDistance = 2;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// During lookup a flag is known only by whether it takes a value; an unknown one is assumed to take
// one, so the word after it is skipped.
bool takesValue(const Flag* f) { return !f || !f->isBool(); }

// Index of the first word that could name a subcommand, skipping flags and their values.
size_t firstWord(const Command& c, const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return None;
    const bool hasEquals = s.find('=') != std::string::npos;
    if (startsWith(s, "--") && !hasEquals && takesValue(lookupFlag(c, std::string_view(s).substr(2)))) {
      ++i;
    } else if (s.size() == 2 && s[0] == '-' && !hasEquals && takesValue(lookupShorthand(c, s[1]))) {
      ++i;
    } else if (!s.empty() && s[0] != '-') {
      return i;
    }
  }
  return None;
}

Command* childNamed(const Command& c, std::string_view name) {
  for (const auto& k : c.commands()) {
    if (k->name() == name) return k.get();
  }
  return nullptr;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string suggestionBlock(const Command& c, const std::string& typed) {
  const std::string want = lowered(typed);
  std::string block;
  for (const auto& k : c.commands()) {
    if (!isAvailable(*k)) continue;
    const std::string name = lowered(k->name());
    // '\t' as a character: GCC 12 at -O3 reports a false -Wrestrict for a string literal put in front
    // of a temporary string.
    if (editDistance(want, name) <= SuggestionDistance || startsWith(name, want)) block += '\t' + k->name() + '\n';
  }
  return block.empty() ? block : "\n\nDid you mean this?\n" + block;
}

Found findCommand(Command& start, const Args& args) {
  Found found{&start, args};
  for (;;) {
    // Built-in flags are added along the path only, so a large tree costs nothing to walk.
    addBuiltinFlags(*found.command);
    const size_t at = firstWord(*found.command, found.args);
    if (at == None) break;
    Command* next = childNamed(*found.command, found.args[at]);
    if (!next) break;
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(at));
    found.command = next;
  }
  // Without its own argument check, only the root rejects words that name no command; a group
  // below it shows its help instead.
  const Command& c = *found.command;
  if (!c.args && !c.commands().empty() && !c.parent()) {
    const size_t at = firstWord(c, found.args);
    if (at != None) {
      const std::string& word = found.args[at];
      throw UsageError("unknown command " + base::goQuote(word) + " for " + base::goQuote(c.commandPath()) +
                       suggestionBlock(c, word));
    }
  }
  return found;
}

}  // namespace cli
