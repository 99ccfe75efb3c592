// The JavaScript object tags of the system tag table.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

// The host addresses as the array NetworkIpAddresses (constructor ObjectIpAddresses,
// count NetworkIpAddressCount); the constructor only for the stamp -1.
int ObjectIpAddresses(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
