/*
 * Hands arguments and environment to skavrel_main; its return value becomes the exit status.
 */
#include "daemon/skavrel.h"

int main(int argc, char** argv, char** envp) { return skavrel_main(argc, argv, envp); }
