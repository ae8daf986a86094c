// Help and usage text in the familiar layout: description, Usage, Examples, Available Commands,
// Flags, Global Flags, and the pointer to per-command help.
#include <algorithm>

#include "platform/base/go_quote.hpp"
#include "platform/cli/command_impl.hpp"

namespace cli {
namespace {

constexpr size_t MinNamePadding = 11;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

std::vector<Flag*> withoutBuiltins(std::vector<Flag*> flags, bool keepBuiltins) {
  if (!keepBuiltins) std::erase_if(flags, [](const Flag* f) { return f->builtin; });
  return flags;
}

// The value word shown after the flag name: a back-quoted word of the usage text when there is
// one (the quotes are dropped from the text), else the type.
std::string valueWord(const Flag& f, std::string& usage) {
  usage = f.usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + word + usage.substr(close + 1);
      return word;
    }
  }
  return f.typeWord();
}

// One line per flag, descriptions aligned three columns after the longest name part.
std::string flagUsages(const std::vector<Flag*>& flags) {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    FlagEntry entry = describeFlag(*f);
    Line line{(f->shorthand ? "  " : "      ") + entry.names, std::move(entry.usage)};
    width = std::max(width, line.left.size());
    lines.push_back(std::move(line));
  }
  std::string out;
  const std::string continuation = '\n' + std::string(width + 3, ' ');
  for (const Line& line : lines) {
    out += line.left;
    out.append(width - line.left.size() + 3, ' ');
    for (const char ch : line.usage) {
      if (ch == '\n') {
        out += continuation;
      } else {
        out += ch;
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace

FlagEntry describeFlag(const Flag& f) {
  FlagEntry entry;
  entry.names = f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
  const std::string word = valueWord(f, entry.usage);
  if (!word.empty()) entry.names += " " + word;
  if (!f.defaultIsZero()) {
    const bool quoted = std::holds_alternative<std::string*>(f.target);
    entry.usage += " (default " + (quoted ? base::goQuote(f.defaultText) : f.defaultText) + ")";
  }
  return entry;
}

std::string useLine(const Command& c, bool withBuiltinFlags) {
  std::string line = c.parent() ? c.parent()->commandPath() + " " + c.use : c.use;
  const bool anyFlags = !withoutBuiltins(localFlags(c), withBuiltinFlags).empty() || !inheritedFlags(c).empty();
  if (c.impl().flagsInUseLine && anyFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string renderUsage(const Command& c, bool withBuiltinFlags) {
  const bool listsCommands = hasAvailableChildren(c);
  std::string out = "Usage:";
  if (c.run) out += "\n  " + useLine(c, withBuiltinFlags);
  if (listsCommands) out += "\n  " + c.commandPath() + " [command]";
  if (!c.example.empty()) out += "\n\nExamples:\n" + c.example;
  if (listsCommands) {
    out += "\n\nAvailable Commands:";
    const size_t pad = std::max(MinNamePadding, c.impl().longestChildName);
    for (const Command* k : sortedChildren(c)) {
      if (!isAvailable(*k) && !isHelpCommand(*k)) continue;
      const std::string name = k->name();
      out += "\n  " + name + std::string(pad > name.size() ? pad - name.size() : 0, ' ') + " " + k->shortText;
    }
  }
  const std::vector<Flag*> local = withoutBuiltins(localFlags(c), withBuiltinFlags);
  if (!local.empty()) out += "\n\nFlags:\n" + trimRight(flagUsages(local));
  const std::vector<Flag*> inherited = inheritedFlags(c);
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + trimRight(flagUsages(inherited));
  if (listsCommands) out += "\n\nUse \"" + c.commandPath() + " [command] --help\" for more information about a command.";
  out += '\n';
  return out;
}

std::string renderHelp(const Command& c) {
  const std::string& about = c.longText.empty() ? c.shortText : c.longText;
  std::string out = about.empty() ? "" : trimRight(about) + "\n\n";
  if (c.run || !c.commands().empty()) out += renderUsage(c, true);
  return out;
}

}  // namespace cli
