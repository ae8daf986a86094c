// Roff output for the manual page. Texts are escaped so that groff prints them as help does: a
// backslash, a leading dot, a dash that begins a word (a minus, as in option names), the quotes, tilde
// and caret that groff would print as typographic characters, and every character outside ASCII as a
// Unicode escape. Lines of a text that begin with a tab stay
// as they are, unfilled, as help prints them.
#include "platform/cli/man_page.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/cli/command_impl.hpp"

namespace cli {
namespace {

// The code point of the UTF-8 sequence at `i`, advancing `i` past it; invalid bytes stand for themselves.
unsigned decodeUtf8(const std::string& s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned first = byte(i);
  size_t extra = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
  if (i + extra >= s.size()) extra = 0;
  unsigned code = extra == 0 ? first : first & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) code = (code << 6) | (byte(i + k) & 0x3F);
  i += extra + 1;
  return code;
}

// One line of text for roff: no request is started by it, and groff shows what help shows.
std::string escapeLine(const std::string& line) {
  std::string out;
  if (!line.empty() && line[0] == '.') out += "\\&";
  for (size_t i = 0; i < line.size();) {
    const char ch = line[i];
    if (static_cast<unsigned char>(ch) >= 0x80) {
      char code[16];
      std::snprintf(code, sizeof code, "\\[u%04X]", decodeUtf8(line, i));
      out += code;
      continue;
    }
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '\'') {
      out += "\\(aq";
    } else if (ch == '`') {
      out += "\\(ga";
    } else if (ch == '~') {
      out += "\\(ti";
    } else if (ch == '^') {
      out += "\\(ha";
    } else if (ch == '-' && (i == 0 || !std::isalnum(static_cast<unsigned char>(line[i - 1])))) {
      out += "\\-";
    } else {
      out += ch;
    }
    ++i;
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A help text as paragraphs: blank lines separate them, and lines that begin with a tab are shown
// unfilled and indented.
std::string paragraphs(const std::string& text) {
  std::string out = ".PP\n";
  bool literal = false;
  for (const std::string& line : splitLines(text)) {
    const bool tabbed = !line.empty() && line[0] == '\t';
    if (tabbed != literal) {
      out += tabbed ? ".RS 4\n.nf\n" : ".fi\n.RE\n";
      literal = tabbed;
    }
    if (line.empty()) {
      out += literal ? "\n" : ".PP\n";
    } else {
      out += escapeLine(tabbed ? line.substr(1) : line) + '\n';
    }
  }
  if (literal) out += ".fi\n.RE\n";
  return out;
}

// Lines shown as they are, indented under a label.
std::string block(const std::string& label, const std::vector<std::string>& lines) {
  std::string out = ".PP\n" + escapeLine(label) + "\n.RS 4\n.nf\n";
  for (const std::string& line : lines) out += escapeLine(line) + '\n';
  return out + ".fi\n.RE\n";
}

// "-h, --help" with the names in bold and the value word in italics.
std::string flagTag(const std::string& names) {
  const size_t space = names.rfind(' ');
  const bool hasWord = space != std::string::npos && names[space + 1] != '-';
  const std::string nameList = hasWord ? names.substr(0, space) : names;
  std::string out;
  size_t start = 0;
  while (start < nameList.size()) {
    const size_t comma = std::min(nameList.find(", ", start), nameList.size());
    if (start) out += ", ";
    out += "\\fB" + escapeLine(nameList.substr(start, comma - start)) + "\\fR";
    start = comma + 2;
  }
  if (hasWord) out += " \\fI" + escapeLine(names.substr(space + 1)) + "\\fR";
  return out;
}

std::string flagList(const std::vector<Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    const FlagEntry entry = describeFlag(*f);
    out += ".TP\n" + flagTag(entry.names) + '\n';
    bool first = true;
    for (const std::string& line : splitLines(entry.usage)) {
      if (!first) out += ".br\n";
      out += escapeLine(line) + '\n';
      first = false;
    }
  }
  return out;
}

std::string commandSection(const Command& c) {
  addBuiltinFlags(c);
  std::string out = ".SS \"" + escapeLine(c.commandPath()) + "\"\n";
  const std::string& about = c.longText.empty() ? c.shortText : c.longText;
  if (!about.empty()) out += paragraphs(about);
  std::vector<std::string> usage;
  if (c.run) usage.push_back(useLine(c, true));
  if (hasAvailableChildren(c)) usage.push_back(c.commandPath() + " [command]");
  if (!usage.empty()) out += block("Usage:", usage);
  if (!c.example.empty()) out += block("Examples:", splitLines(c.example));
  const std::vector<Flag*> local = localFlags(c);
  if (!local.empty()) out += ".PP\nFlags:\n.RS 4\n" + flagList(local) + ".RE\n";
  return out;
}

// Every listed command below `c`, depth first in help's order.
void addSections(const Command& c, std::string& out) {
  for (const Command* k : sortedChildren(c)) {
    if (!isAvailable(*k) && !isHelpCommand(*k)) continue;
    out += commandSection(*k);
    addSections(*k, out);
  }
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return s;
}

std::string definitions(const std::string& heading, const std::vector<std::pair<std::string, std::string>>& items) {
  if (items.empty()) return "";
  std::string out = ".SH \"" + heading + "\"\n";
  for (const auto& [term, meaning] : items) out += ".TP\n.B " + escapeLine(term) + '\n' + escapeLine(meaning) + '\n';
  return out;
}

}  // namespace

std::string manPage(Command& root, const ManPageInfo& info) {
  addDefaultCommands(root);
  addBuiltinFlags(root);
  const std::string name = root.name();
  std::string out = ".TH \"" + upper(name) + "\" \"1\" \"" + escapeLine(info.date) + "\" \"" +
                    escapeLine(name + " " + root.version) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + escapeLine(name) + " \\- " + escapeLine(root.shortText) + '\n';
  out += ".SH SYNOPSIS\n";
  std::vector<std::string> synopsis;
  if (root.run) synopsis.push_back(useLine(root, true));
  if (hasAvailableChildren(root)) synopsis.push_back(name + " [command]");
  for (const std::string& line : synopsis) out += ".B " + escapeLine(line) + "\n.br\n";
  out += ".SH DESCRIPTION\n";
  if (!info.description.empty()) out += paragraphs(info.description);
  if (!root.longText.empty()) out += paragraphs(root.longText);
  out += ".SH OPTIONS\n" + flagList(localFlags(root));
  if (hasAvailableChildren(root)) {
    out += ".SH COMMANDS\n";
    addSections(root, out);
  }
  out += definitions("ENVIRONMENT", info.environment);
  out += definitions("EXIT STATUS", info.exitStatus);
  return out;
}

}  // namespace cli
