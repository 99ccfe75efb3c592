// The page engine's printf-like print callback, as tag handlers and the debug pages
// receive it (one definition, in the public tag header).
#pragma once

#include "tnxkova/tags.h"
