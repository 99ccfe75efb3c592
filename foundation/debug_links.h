// What debug support calls in the file layer: the configuration base, the ctime text of
// now and the directory builder used by the ring writer.
#pragma once

#include "foundation/config_base.h"
#include "foundation/os_files.h"
#include "foundation/time_text.h"
