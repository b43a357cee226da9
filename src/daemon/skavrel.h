#pragma once

#include "util/settings.h"

extern char* email_address;
extern const char kDefaultEmailAddress[];
// Installation prefix: locates the configuration file and the programs started.
extern char* prefix;

const char* version_string();

// Everything main does; main.cpp only installs the real machine first.
int skavrel_main(int argc, char** argv, char** envp);
