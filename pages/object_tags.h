// The JavaScript object tags of the system tag table (the extension objects are in
// pages/extension_objects.h). The array objects write their constructor only for the
// stamp -1, the single objects their help paragraph.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

int ObjectIsapiECB(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int ObjectHTTPRequest(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// 1 when the stamp is older than the instance's update time.
int ObjectWorkingSet(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// The in-memory discovery tables, then the records of DISCOVER.DAT, then the count.
int ObjectDiscoveryData(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int ObjectManagementServers(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Walks the connection list with the list-walker count raised; prints outside CS_SERVER.
int ObjectConnectionData(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// The host addresses as the array NetworkIpAddresses (constructor ObjectIpAddresses,
// count NetworkIpAddressCount); the constructor only for the stamp -1.
int ObjectIpAddresses(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int VariablesProxyConfiguration(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// The agents' navigation data as script comments; the same for the stamp -1.
int ObjectNavigationTag(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
