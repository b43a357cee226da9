/*
 * Shows a printf-style title over argv's memory once init_title has measured it.
 */
#pragma once

extern char** title_argv;
extern char* title_end;

void init_title(int argc, char** argv, char** envp);
void set_title(const char* format, ...) __attribute__((format(printf, 1, 2)));
