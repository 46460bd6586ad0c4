// QBXUTILS: start-up, the title screen, the main loop and the exit.
#pragma once

// The whole program: returns the exit status, which is always 0.
int QbxUtilsMain(int argc, char** argv);
