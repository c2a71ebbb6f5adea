/*
 * Passes the command line to run() and returns its exit code.
 */
#include "shell/app/run.hpp"

int main(int argc, char** argv) { return pn::desktop::app::run(argc, argv); }
