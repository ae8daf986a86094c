// The `__complete` request behind the shell scripts: given the words typed so far, print the
// candidates (subcommand names, flag names, and the argument and flag values that commands offer)
// one per line as value<TAB>description, then ":<directive>", and a diagnostic line on the error
// stream.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/cli/command_impl.hpp"

namespace cli {
namespace {

enum Directive : int { DirectiveDefault = 0, DirectiveError = 1, DirectiveNoSpace = 2, DirectiveNoFileComp = 4 };

std::string directiveNames(int d) {
  std::string out;
  auto add = [&](int bit, const char* name) {
    if (d & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  };
  add(DirectiveError, "ShellCompDirectiveError");
  add(DirectiveNoSpace, "ShellCompDirectiveNoSpace");
  add(DirectiveNoFileComp, "ShellCompDirectiveNoFileComp");
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// Go's %v of a word list: [a b].
std::string wordList(const Args& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out + "]";
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool looksLikeFlag(const std::string& s) {
  return (s.size() >= 3 && startsWith(s, "--")) || (s.size() >= 2 && s[0] == '-' && s[1] != '-');
}

struct Request {
  Command& root;
  Args words;              // complete words before the cursor
  std::string toComplete;  // the partial word at the cursor
  std::vector<std::string> candidates;
  int directive = DirectiveDefault;
};

void addSubcommands(Request& r, const Command& c) {
  for (const Command* k : sortedChildren(c)) {
    if (!isAvailable(*k) && !isHelpCommand(*k)) continue;
    r.directive = DirectiveNoFileComp;
    if (startsWith(k->name(), r.toComplete)) r.candidates.push_back(k->name() + "\t" + k->shortText);
  }
}

void addFlagNames(Request& r, const Command& c) {
  auto offer = [&](const Flag* f) {
    // A flag already given is offered again only when it can repeat.
    if (f->changed && !f->isList()) return;
    if (startsWith("--" + f->name, r.toComplete)) r.candidates.push_back("--" + f->name + "\t" + f->usage);
    if (f->shorthand && startsWith(std::string("-") + f->shorthand, r.toComplete)) {
      r.candidates.push_back(std::string("-") + f->shorthand + "\t" + f->usage);
    }
  };
  for (const Flag* f : inheritedFlags(c)) offer(f);
  for (const Flag* f : localFlags(c)) offer(f);
  r.directive = DirectiveNoFileComp;
}

// What a command's completer offers, less what does not begin with the word being typed. A completer
// that fails offers nothing; either way file names are not what is wanted.
void addValues(Request& r, const std::function<std::vector<std::string>()>& complete) {
  r.directive = DirectiveNoFileComp;
  std::vector<std::string> values;
  try {
    values = complete();
  } catch (const std::exception&) {
    return;
  }
  for (const auto& v : values) {
    if (startsWith(v, r.toComplete)) r.candidates.push_back(v);
  }
}

// The flag whose value is being typed ("--name=partial", or "--name" as the previous word), if any.
// Clears it from the words or the partial word so the rest parses cleanly.
const Flag* flagTakingValue(const Command& c, Args& words, std::string& toComplete) {
  if (!toComplete.empty() && toComplete[0] == '-') {
    const size_t eq = toComplete.find('=');
    if (eq == std::string::npos) return nullptr;
    const Flag* f = startsWith(toComplete, "--") ? lookupFlag(c, std::string_view(toComplete).substr(2, eq - 2))
                                                 : lookupShorthand(c, eq > 0 ? toComplete[eq - 1] : '\0');
    if (f) toComplete.erase(0, eq + 1);
    return f;
  }
  if (words.empty() || !looksLikeFlag(words.back()) || words.back().find('=') != std::string::npos) return nullptr;
  const std::string& prev = words.back();
  const Flag* f = startsWith(prev, "--") ? lookupFlag(c, std::string_view(prev).substr(2)) : lookupShorthand(c, prev.back());
  if (!f || f->isBool()) return nullptr;
  words.pop_back();
  return f;
}

void complete(Request& r) {
  Found found{nullptr, {}};
  try {
    found = findCommand(r.root, r.words);
  } catch (const UsageError&) {
    throw UsageError("unable to find a command for arguments: " + wordList(r.words));
  }
  Command& c = *found.command;
  Args words = std::move(found.args);
  const Flag* valueFlag = flagTakingValue(c, words, r.toComplete);
  Args positionals;
  try {
    positionals = parseFlags(c, words);
  } catch (const UsageError& e) {
    throw UsageError("Error while parsing flags from args " + wordList(words) + ": " + e.what());
  }
  // A flag's value: what the flag offers, or else file names.
  if (valueFlag) {
    if (valueFlag->completeValues) addValues(r, valueFlag->completeValues);
    return;
  }
  if (!r.toComplete.empty() && r.toComplete[0] == '-' && r.toComplete.find('=') == std::string::npos) {
    addFlagNames(r, c);
    return;
  }
  bool localFlagGiven = false;
  for (const auto& f : c.impl().local.impl().flags) localFlagGiven = localFlagGiven || f->changed;
  if (positionals.empty() && !localFlagGiven) addSubcommands(r, c);
  if (isHelpCommand(c)) {
    r.candidates.clear();
    try {
      addSubcommands(r, *findCommand(r.root, positionals).command);
    } catch (const UsageError&) {
      // Words that name no command yet: nothing to offer.
    }
    r.directive = DirectiveNoFileComp;
  } else if (c.completeArgs) {
    addValues(r, [&c, &positionals] { return c.completeArgs(positionals); });
  } else if (!c.impl().completesFiles) {
    r.directive = DirectiveNoFileComp;
  }
}

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

void runCompletionRequest(Command& root, const Args& args, bool withDescriptions) {
  Request r{root, args, "", {}, DirectiveDefault};
  if (!r.words.empty()) {
    r.toComplete = r.words.back();
    r.words.pop_back();
  }
  try {
    complete(r);
  } catch (const UsageError& e) {
    r.candidates.clear();
    r.directive = DirectiveDefault;
    root.err() << "[Error] " << e.what() << '\n';
  }
  std::string out;
  for (std::string line : r.candidates) {
    if (!withDescriptions) line = line.substr(0, line.find('\t'));
    line = trimmed(line.substr(0, line.find('\n')));
    out += line + '\n';
  }
  out += ':' + std::to_string(r.directive) + '\n';
  root.out() << out;
  root.err() << "Completion ended with directive: " << directiveNames(r.directive) << '\n';
}

}  // namespace cli
