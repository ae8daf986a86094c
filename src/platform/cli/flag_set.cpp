// Typed flags: registration, value conversion with Go-compatible error texts, and default texts.
#include <stdexcept>

#include "platform/base/go_quote.hpp"
#include "platform/cli/command.hpp"
#include "platform/cli/csv_record.hpp"
#include "platform/cli/flag_set_impl.hpp"
#include "platform/cli/go_text.hpp"

namespace cli {

const char* Flag::typeWord() const {
  switch (target.index()) {
    case 0: return "string";
    case 2: return "int";
    case 3: return "strings";
    default: return "";
  }
}

bool Flag::defaultIsZero() const {
  switch (target.index()) {
    case 0: return defaultText.empty();
    case 1: return defaultText == "false";
    case 2: return defaultText == "0";
    default: return defaultText == "[]";
  }
}

bool Flag::assign(const std::string& value, std::string& error) {
  if (auto* s = std::get_if<std::string*>(&target)) {
    **s = value;
    return true;
  }
  if (auto* b = std::get_if<bool*>(&target)) {
    const auto parsed = parseGoBool(value, error);
    if (parsed) **b = *parsed;
    return parsed.has_value();
  }
  if (auto* i = std::get_if<int*>(&target)) {
    const auto parsed = parseGoInt(value, error);
    if (parsed) **i = *parsed;
    return parsed.has_value();
  }
  auto* list = std::get<std::vector<std::string>*>(target);
  std::vector<std::string> items;
  if (!value.empty()) {
    auto parsed = readCsvRecord(value, error);
    if (!parsed) return false;
    items = std::move(*parsed);
  }
  // The first use replaces the default; later uses add to it.
  if (!changed) {
    *list = std::move(items);
  } else {
    list->insert(list->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return true;
}

void Flag::set(const std::string& value) {
  std::string error;
  if (!assign(value, error)) {
    const std::string shown = shorthand ? std::string("-") + shorthand + ", --" + name : "--" + name;
    throw UsageError("invalid argument " + base::goQuote(value) + " for " + base::goQuote(shown) + " flag: " + error);
  }
  changed = true;
}

Flag* FlagSet::Impl::find(std::string_view name) const {
  for (const auto& f : flags) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::Impl::findShorthand(char c) const {
  if (c == '\0') return nullptr;
  for (const auto& f : flags) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

Flag& FlagSet::Impl::add(const std::string& name, char shorthand, const std::string& usage, std::string defaultText) {
  if (name.empty() || find(name)) throw std::logic_error("flag redefined: " + name);
  if (findShorthand(shorthand)) throw std::logic_error(std::string("flag shorthand redefined: ") + shorthand);
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->shorthand = shorthand;
  flag->usage = usage;
  flag->defaultText = std::move(defaultText);
  flags.push_back(std::move(flag));
  return *flags.back();
}

FlagSet::FlagSet() : impl_(std::make_unique<Impl>()) {}
FlagSet::~FlagSet() = default;

void FlagSet::addString(const std::string& name, std::string* target, const std::string& def,
                        const std::string& usage, char shorthand) {
  impl_->add(name, shorthand, usage, def).target = target;
  *target = def;
}

void FlagSet::addBool(const std::string& name, bool* target, bool def, const std::string& usage, char shorthand) {
  impl_->add(name, shorthand, usage, def ? "true" : "false").target = target;
  *target = def;
}

void FlagSet::addInt(const std::string& name, int* target, int def, const std::string& usage, char shorthand) {
  impl_->add(name, shorthand, usage, std::to_string(def)).target = target;
  *target = def;
}

void FlagSet::addStringList(const std::string& name, std::vector<std::string>* target,
                            const std::vector<std::string>& def, const std::string& usage, char shorthand) {
  impl_->add(name, shorthand, usage, '[' + writeCsvRecord(def) + ']').target = target;
  *target = def;
}

void FlagSet::markRequired(const std::string& name) {
  Flag* f = impl_->find(name);
  if (!f) throw std::logic_error("no such flag -" + name);
  f->required = true;
}

void FlagSet::completeValues(const std::string& name, ValueCompleter complete) {
  Flag* f = impl_->find(name);
  if (!f) throw std::logic_error("no such flag -" + name);
  f->completeValues = std::move(complete);
}

bool FlagSet::changed(const std::string& name) const {
  const Flag* f = impl_->find(name);
  return f && f->changed;
}

}  // namespace cli
