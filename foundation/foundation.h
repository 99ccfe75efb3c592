// What the other folders may use of the foundation.
#pragma once

#include "foundation/debug.h"
#include "foundation/os_locks.h"
#include "foundation/os_process.h"
#include "foundation/os_shared_file.h"
#include "foundation/pool.h"
#include "foundation/pool_report.h"
#include "foundation/pool_types.h"
#include "foundation/tag_print.h"
#include "foundation/os_remove_tree.h"
