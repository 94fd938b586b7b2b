/*
 * Hands the command line to RunMain unchanged and returns its exit status.
 */
#include "main/startup.h"

int main(int argc, char** argv) { return quenlith::RunMain(argc, argv); }
