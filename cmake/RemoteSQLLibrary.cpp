// The shared library's own translation unit: everything in it comes whole from the channel's
// static libraries (see the top-level CMakeLists.txt); this only gives the linker a start.
#include "BDERemoteSQLS.h"
