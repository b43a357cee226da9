#include "status/status.h"

int main(int argc, char** argv) { return status_main(argc, argv); }
