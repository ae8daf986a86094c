// tarnwick: the command-line tool of the workspace service.
#include "tarnwick/shell/entry.hpp"

int main(int argc, char** argv) { return shell::runMain(argc, argv); }
