// Program entry: the menu or the command tree, then one error line and the exit status.
#pragma once

namespace shell {

// Runs the program and returns its exit status.
int runMain(int argc, char** argv);

// Both standard input and standard output are terminals.
bool isInteractive();

void runMenu();

}  // namespace shell
