// Program entry: the menu or the command tree, then one error line and the exit status.
#pragma once

#include <exception>
#include <string>

namespace shell {

// Runs the program and returns its exit status.
int runMain(int argc, char** argv);

// "tarnwick: " and the error's text, ending in exactly one line break.
std::string errorLine(const std::exception_ptr& err);

// Both standard input and standard output are terminals.
bool isInteractive();

void runMenu();

}  // namespace shell
