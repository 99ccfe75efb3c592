// The string and function tags of the system tag table.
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
int StringUserCookie(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringSessionKey(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringResponseCookie(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringIsapiAlias(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Rows of the trusted-certificate list: links for the administrator, names for others;
// 0 for an empty list and in help mode.
int StringZRTrustList(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringUserAccountName(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringUserAccountGroup(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringRedirectUrl(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringRedirectQueryString(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Argument: a flag name; prints "checked" when it is on.
int StringChecked(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringUserExpirationDays(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringKeyExpirationMins(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringZRNameList(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringDiscoveryInterval(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Argument: lpszMethod, lpszQueryString, lpszPathInfo, lpszPathTranslated,
// cbTotalBytes, cbAvailable, lpszContentType, lpbData.
int StringIsapiECB(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringLocalAccess(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringAnonymousOn(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringLocalOn(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Argument: a property name of the request's extension.
int StringCheckSecurity(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringReleaseFreeMemoryMinutes(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringAdminExclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringOperatorExclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringUserExclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringAdminInclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringOperatorInclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringUserInclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringAdminPasswordExists(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringWebHelpParams(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int StringOpenSSLVersion(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
// Argument: a header line added to the response; a MIME type that replaces its type.
int FunctionAddHeader(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int FunctionContentType(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);

extern const char kCopyrightNotice[];
