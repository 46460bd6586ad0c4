#include "shell/qbxutils.h"

// The program spine is being built; until then the program starts and ends.
int QbxUtilsMain(int, char**) { return 0; }
