// The string tags of the system tag table that the built-in response page uses.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

int StringSystemName(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringCopyrightNotice(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Argument: Proxy, WBEMPort, HTTPServerVersion, ConfigurationBase, ExtensionBase,
// DefaultLanguage.
int StringWorkingSet(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Argument: UserId, UserGroup, Url, StatusCode, StatusPhrase, Response.
int StringHttpRequest(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);

extern const char kCopyrightNotice[];
