// The manual page the build generates, held against what the built program's --help prints for every
// command: the same commands, texts, use lines, examples and flags; and groff formats it without a
// warning.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "support/process.hpp"

namespace {

using testsupport::ProcessOptions;
using testsupport::runProcess;

using Path = std::vector<std::string>;

std::string joined(const Path& path) {
  std::string out = "tarnwick";
  for (const auto& word : path) out += " " + word;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs of blanks and line breaks as one blank: groff fills and wraps lines as it likes.
std::string normal(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const bool blank = ch == ' ' || ch == '\t' || ch == '\n';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A command's --help split at its headings: "" holds the text above "Usage:".
std::map<std::string, std::vector<std::string>> helpBlocks(const std::string& help) {
  static const std::set<std::string> headings{"Usage:", "Examples:", "Available Commands:", "Flags:", "Global Flags:"};
  std::map<std::string, std::vector<std::string>> blocks;
  std::string current;
  for (const auto& line : lines(help)) {
    if (headings.count(line)) {
      current = line;
    } else if (!line.empty() && line.rfind("Use \"", 0) != 0) {
      blocks[current].push_back(line);
    }
  }
  return blocks;
}

// The formatted page, one entry per command: the root's part (up to COMMANDS) under "tarnwick", then
// each command's subsection under its path. Subsection headings are the lines indented by three.
std::map<std::string, std::string> pageSections(const std::string& formatted) {
  std::map<std::string, std::string> sections;
  std::string current = "tarnwick";
  bool inCommands = false;
  for (const auto& line : lines(formatted)) {
    if (!line.empty() && line[0] != ' ') {
      inCommands = line == "COMMANDS";
      if (!inCommands && current != "tarnwick") current = "";
      continue;
    }
    if (inCommands && line.size() > 3 && line.compare(0, 3, "   ") == 0 && line[3] != ' ') {
      current = line.substr(3);
      sections[current];
      continue;
    }
    if (!current.empty()) sections[current] += line + "\n";
  }
  return sections;
}

class ManPage : public ::testing::Test {
 protected:
  static ProcessOptions cleanEnvironment() {
    ProcessOptions options;
    options.unsetEnv = {"TARNWICK_CONTROL_URL", "TARNWICK_DL_URL", "TARNWICK_RELEASE_PUBKEY"};
    return options;
  }

  static std::string help(const Path& path) {
    Path args = path;
    args.push_back("--help");
    auto r = runProcess(TW_TARNWICK_BINARY, args, cleanEnvironment());
    EXPECT_EQ(r.status, 0) << joined(path) << ": " << r.err;
    return r.out;
  }
};

TEST_F(ManPage, GroffFormatsItWithoutWarnings) {
  const std::vector<std::vector<std::string>> formatters = {
      {"groff", "-man", "-ww", "-b", "-z", "-Tutf8", TW_MAN_PAGE},
      {"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", TW_MAN_PAGE},
  };
  ProcessOptions options;
  options.env = {{"LC_ALL", "C.UTF-8"}, {"MANROFFSEQ", ""}, {"MANWIDTH", "80"}};
  for (const auto& command : formatters) {
    auto r = runProcess(command[0], {command.begin() + 1, command.end()}, options);
    EXPECT_EQ(r.status, 0) << command[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << command[0];
  }
}

TEST_F(ManPage, EveryCommandShowsWhatItsHelpShows) {
  ProcessOptions options;
  options.env = {{"LC_ALL", "C.UTF-8"}};
  auto formatted = runProcess("groff", {"-man", "-Tutf8", "-rLL=250n", "-rHY=0", "-P-cbou", TW_MAN_PAGE}, options);
  ASSERT_EQ(formatted.status, 0) << formatted.err;
  auto sections = pageSections(formatted.out);
  ASSERT_TRUE(sections.count("tarnwick"));

  std::set<std::string> listed;
  std::vector<Path> pending{{}};
  while (!pending.empty()) {
    const Path path = pending.back();
    pending.pop_back();
    const std::string name = joined(path);
    listed.insert(name);
    auto blocks = helpBlocks(help(path));
    ASSERT_TRUE(sections.count(name)) << name << " has no section in the page";
    const std::string section = normal(sections[name]);

    std::string about;
    for (const auto& line : blocks[""]) about += line + "\n";
    EXPECT_NE(section.find(normal(about)), std::string::npos) << name << ": description\n" << about;
    for (const char* heading : {"Usage:", "Examples:", "Flags:"}) {
      for (const auto& line : blocks[heading]) {
        EXPECT_NE(section.find(normal(line)), std::string::npos) << name << ": " << heading << " " << line;
      }
    }
    // An inherited flag is described where it is defined: in the section of one of the ancestors.
    for (const auto& line : blocks["Global Flags:"]) {
      bool found = false;
      for (size_t n = 0; n < path.size() && !found; ++n) {
        found = normal(sections[joined(Path(path.begin(), path.begin() + n))]).find(normal(line)) != std::string::npos;
      }
      EXPECT_TRUE(found) << name << ": global flag " << line;
    }
    for (const auto& line : blocks["Available Commands:"]) {
      Path child = path;
      child.push_back(line.substr(2, line.find(' ', 2) - 2));
      pending.push_back(child);
    }
  }

  std::set<std::string> inPage;
  for (const auto& [name, text] : sections) inPage.insert(name);
  EXPECT_EQ(inPage, listed) << "the page and help list different commands";
}

}  // namespace
