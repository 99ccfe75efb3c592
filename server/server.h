// What the other folders may use of the server core.
#pragma once

#include "server/lifecycle.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
