// What the other folders may use of the foundation.
#pragma once

#include "foundation/debug.h"
#include "foundation/os_deadline.h"
#include "foundation/os_locks.h"
#include "foundation/pool.h"
#include "foundation/pool_types.h"
