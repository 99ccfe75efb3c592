/* The public life-cycle header compiles as C, with its layout asserts. */
#include "tnxkova/lifecycle.h"

size_t LifecycleLayoutFromC(void) { return sizeof(StartupParameters); }
