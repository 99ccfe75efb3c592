// What the other folders may use of the foundation.
#pragma once

#include "foundation/debug.h"
#include "foundation/os_deadline.h"
#include "foundation/os_events.h"
#include "foundation/os_locks.h"
#include "foundation/os_mutex.h"
#include "foundation/os_socket.h"
#include "foundation/os_system.h"
#include "foundation/os_thread.h"
#include "foundation/os_tls.h"
#include "foundation/pool.h"
#include "foundation/pool_types.h"
