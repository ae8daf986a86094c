// The command tree itself and the execution order: find the command, parse its flags, answer
// --help and --version, then check arguments and required flags, then run.
#include <algorithm>
#include <iostream>

#include "platform/cli/command_impl.hpp"

namespace cli {
namespace {

// Keeps the command tree and takes a request through it. Ownership runs down through the children,
// while parent pointers, set by addCommand, let flag lookup, output streams and the command path
// walk upward. Command::execute adds the default commands on a root, diverts completion requests,
// and otherwise hands what findCommand returns to runFound. Flag pointers passed around here are
// borrowed from the flag sets.
void collectInto(std::vector<Flag*>& out, const FlagSet& set) {
  for (const auto& f : set.impl().flags) {
    const bool known = std::any_of(out.begin(), out.end(), [&](const Flag* g) { return g->name == f->name; });
    if (!known) out.push_back(f.get());
  }
}

void sortByName(std::vector<Flag*>& flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
}

// The isBool test must come before std::get, which throws for another type. A program's own "help"
// flag that takes a value therefore does not trigger help.
bool flagIsTrue(const Flag* f) { return f && f->isBool() && *std::get<bool*>(f->target); }

void checkRequiredFlags(const Command& c) {
  std::vector<Flag*> all = localFlags(c);
  for (Flag* f : inheritedFlags(c)) all.push_back(f);
  sortByName(all);
  std::string missing;
  for (const Flag* f : all) {
    // What counts is `changed`, not the value: a default does not satisfy a required flag.
    if (!f->required || f->changed) continue;
    // Missing flags a and b end up as "a", "b", each in quotes, in one error.
    missing += missing.empty() ? "\"" : ", \"";
    missing += f->name + "\"";
  }
  if (!missing.empty()) throw UsageError("required flag(s) " + missing + " not set");
}

void runFound(Command& c, const Args& args) {
  const Args positionals = parseFlags(c, args);
  // Help and version are answered before the checks below, so asking for help works even when
  // arguments or required flags are missing.
  if (flagIsTrue(lookupFlag(c, "help"))) {
    c.out() << renderHelp(c);
    return;
  }
  // Without a version text, a flag named "version" belongs to the program and is left to its
  // action.
  if (!c.version.empty() && flagIsTrue(lookupFlag(c, "version"))) {
    c.out() << c.name() << " version " << c.version << '\n';
    return;
  }
  // A group returns here, so leftover words and missing required flags raise no error.
  if (!c.run) {
    c.out() << renderHelp(c);
    return;
  }
  if (c.args) c.args(c, positionals);
  checkRequiredFlags(c);
  c.run(c, positionals);
}

}  // namespace

// The command's own flags come first, then persistent ones from this command up to the root, so
// the nearest definition wins. Local flags of a parent are not consulted. Null when nothing
// matches.
Flag* lookupFlag(const Command& c, std::string_view name) {
  if (Flag* f = c.impl().local.impl().find(name)) return f;
  for (const Command* cur = &c; cur; cur = cur->parent()) {
    if (Flag* f = cur->impl().persistent.impl().find(name)) return f;
  }
  return nullptr;
}

Flag* lookupShorthand(const Command& c, char shorthand) {
  if (Flag* f = c.impl().local.impl().findShorthand(shorthand)) return f;
  for (const Command* cur = &c; cur; cur = cur->parent()) {
    if (Flag* f = cur->impl().persistent.impl().findShorthand(shorthand)) return f;
  }
  return nullptr;
}

std::vector<Flag*> localFlags(const Command& c) {
  std::vector<Flag*> out;
  // Local before persistent: collectInto keeps the first flag of a name, which matches the order
  // in lookupFlag.
  collectInto(out, c.impl().local);
  collectInto(out, c.impl().persistent);
  sortByName(out);
  return out;
}

std::vector<Flag*> inheritedFlags(const Command& c) {
  std::vector<Flag*> out;
  // Walking from the nearest parent outward makes the nearest definition the one that is kept.
  for (const Command* cur = c.parent(); cur; cur = cur->parent()) collectInto(out, cur->impl().persistent);
  // A local definition hides an inherited one of the same name.
  std::erase_if(out, [&](const Flag* f) {
    return c.impl().local.impl().find(f->name) || c.impl().persistent.impl().find(f->name);
  });
  sortByName(out);
  return out;
}

// Compares identity, not the name, so only the command recorded by addDefaultCommands matches.
bool isHelpCommand(const Command& c) { return c.parent() && c.parent()->impl().helpCommand == &c; }

bool isAvailable(const Command& c) {
  if (c.hidden || isHelpCommand(c)) return false;
  // A group is available only if some command below it is. The recursion with hasAvailableChildren
  // ends at commands without children.
  return static_cast<bool>(c.run) || hasAvailableChildren(c);
}

bool hasAvailableChildren(const Command& c) {
  const auto& kids = c.commands();
  return std::any_of(kids.begin(), kids.end(), [](const auto& k) { return isAvailable(*k); });
}

std::vector<const Command*> sortedChildren(const Command& c) {
  std::vector<const Command*> out;
  out.reserve(c.commands().size());
  for (const auto& k : c.commands()) out.push_back(k.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

Command::Command(std::string useLine, std::string shortLine)
    : use(std::move(useLine)), shortText(std::move(shortLine)), impl_(std::make_unique<Impl>()) {}

Command::~Command() = default;

FlagSet& Command::flags() { return impl_->local; }
FlagSet& Command::persistentFlags() { return impl_->persistent; }

Command& Command::addCommand(std::unique_ptr<Command> child) {
  // `child` must not be null. The parent is held as a plain pointer, so this command has to stay
  // at its address while the child is in use.
  child->impl_->parent = this;
  impl_->longestChildName = std::max(impl_->longestChildName, child->name().size());
  impl_->children.push_back(std::move(child));
  // The reference survives later additions: when the vector grows it moves the owning pointers,
  // not the commands.
  return *impl_->children.back();
}

Command& Command::addCommand(std::string useLine, std::string shortLine) {
  return addCommand(std::make_unique<Command>(std::move(useLine), std::move(shortLine)));
}

// Without a space, find gives npos and substr returns the whole line.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::commandPath() const {
  return impl_->parent ? impl_->parent->commandPath() + " " + name() : name();
}

Command* Command::parent() const { return impl_->parent; }

Command& Command::root() { return impl_->parent ? impl_->parent->root() : *this; }

const std::vector<std::unique_ptr<Command>>& Command::commands() const { return impl_->children; }

// Only the address is kept, so the stream must outlive its use here.
void Command::setOutput(std::ostream& out) { impl_->out = &out; }

std::ostream& Command::out() const {
  // The nearest command with a stream set decides, so setting it on the root covers the whole tree
  // unless a subcommand has its own.
  for (const Command* cur = this; cur; cur = cur->parent()) {
    if (cur->impl_->out) return *cur->impl_->out;
  }
  return std::cout;
}

void Command::setErrorOutput(std::ostream& err) { impl_->err = &err; }

std::ostream& Command::err() const {
  for (const Command* cur = this; cur; cur = cur->parent()) {
    if (cur->impl_->err) return *cur->impl_->err;
  }
  return std::cerr;
}

void Command::execute(const Args& words) {
  if (!impl_->parent) addDefaultCommands(*this);
  // Must come before findCommand, since the request word is not a command in the tree. The word
  // itself is cut off, and only "__complete" asks for descriptions.
  if (!impl_->parent && !words.empty() && (words[0] == "__complete" || words[0] == "__completeNoDesc")) {
    runCompletionRequest(*this, Args(words.begin() + 1, words.end()), words[0] == "__complete");
    return;
  }
  Found found = findCommand(*this, words);
  runFound(*found.command, found.args);
}

std::string Command::helpText() const {
  // Help can be asked for without execute having run, so the built-in flags are added first.
  addBuiltinFlags(*this);
  return renderHelp(*this);
}

}  // namespace cli
