// The manual page renderer: texts that roff would otherwise take as requests, escapes or typographic
// characters come out of groff as help prints them, and nothing makes groff warn.
#include "platform/cli/man_page.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Runs groff on `page` as the man formatter, without adjustment or hyphenation on very long lines;
// returns what it printed, and what it warned in `warnings`.
std::string format(const std::string& page, std::string& warnings) {
  char dir[] = "/tmp/tw-man-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  const std::string input = std::string(dir) + "/page.1", errors = std::string(dir) + "/errors";
  std::ofstream(input) << page;
  const std::string command = "LC_ALL=C.UTF-8 groff -man -ww -Tutf8 -rLL=250n -rHY=0 -P-cbou " + input + " 2>" + errors;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  std::stringstream err;
  err << std::ifstream(errors).rdbuf();
  warnings = err.str();
  std::remove(input.c_str());
  std::remove(errors.c_str());
  ::rmdir(dir);
  return out;
}

std::string collapsed(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == ' ' || ch == '\n' || ch == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

TEST(ManPage, TextsSurviveRoffAsHelpShowsThem) {
  cli::Command root("prog", "Operate the sample");
  root.version = "1.2.3";
  auto& show = root.addCommand("show NAME", "Show one thing");
  show.longText =
      ".dot starts this line\n"
      "a back\\slash, 'quotes' and `ticks`, ~/home and a^b\n"
      "an arrow \u2192 and a dash \u2014 in UTF-8\n"
      "\n"
      "\tprog show --all | tail -n 1\n";
  show.example = "  prog show x\n.not a request either";
  std::string state;
  show.flags().addString("state", &state, "", "state directory (default ~/.prog)", 's');
  show.run = [](cli::Command&, const cli::Args&) {};
  cli::ManPageInfo info{"2026-01-02", "What prog does.", {{"PROG_DIR", "where it keeps state"}}, {{"5", "it failed"}}};

  std::string warnings;
  const std::string out = collapsed(format(cli::manPage(root, info), warnings));
  EXPECT_EQ(warnings, "");
  const char* expected[] = {
      "prog - Operate the sample",
      ".dot starts this line a back\\slash, 'quotes' and `ticks`, ~/home and a^b",
      "an arrow \u2192 and a dash \u2014 in UTF-8",
      "prog show --all | tail -n 1",
      "prog show x .not a request either",
      "-s, --state string state directory (default ~/.prog)",
      "prog show NAME [flags]",
      "PROG_DIR where it keeps state",
      "5 it failed",
      "What prog does.",
      "2026-01-02",
      "prog 1.2.3",
      "-v, --version version for prog",
  };
  for (const char* text : expected) EXPECT_NE(out.find(text), std::string::npos) << text << "\nin:\n" << out;
}

}  // namespace
