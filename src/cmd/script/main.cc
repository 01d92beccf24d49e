/*
 * Passes the command line to the workbench and returns its status.
 */
#include "cmd/script/workbench.h"

int main(int argc, char** argv) { return trel::cmd::script::Main(argc, argv); }
