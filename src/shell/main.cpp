/*
 * Hands the command line to QbxUtilsMain and returns its exit status.
 */
#include "shell/qbxutils.h"

int main(int argc, char** argv) { return QbxUtilsMain(argc, argv); }
