// The rows of the system tag table, in their final relative order: a shortened name
// on a page reaches the first row it begins.
#include "pages/system_tag_table.h"

#include "pages/object_tags.h"
#include "pages/string_tags.h"

const TagTableEntry SystemTagTable[] = {
    {"ObjectIpAddresses", ObjectIpAddresses},
    {"StringUserCookie", StringUserCookie},
    {"StringSessionKey", StringSessionKey},
    {"StringResponseCookie", StringResponseCookie},
    {"StringSystemName", StringSystemName},
    {"StringCopyrightNotice", StringCopyrightNotice},
    {"StringIsapiAlias", StringIsapiAlias},
    {"StringZRTrustList", StringZRTrustList},
    {"StringUserAccountName", StringUserAccountName},
    {"StringUserAccountGroup", StringUserAccountGroup},
    {"StringRedirectUrl", StringRedirectUrl},
    {"StringRedirectQueryString", StringRedirectQueryString},
    {"StringChecked", StringChecked},
    {"StringUserExpirationDays", StringUserExpirationDays},
    {"StringKeyExpirationMins", StringKeyExpirationMins},
    {"StringZRNameList", StringZRNameList},
    {"StringDiscoveryInterval", StringDiscoveryInterval},
    {"StringWorkingSet", StringWorkingSet},
    {"StringIsapiECB", StringIsapiECB},
    {"StringHttpRequest", StringHttpRequest},
    {"StringLocalAccess", StringLocalAccess},
    {"StringAnonymousOn", StringAnonymousOn},
    {"StringLocalOn", StringLocalOn},
    {"StringCheckSecurity", StringCheckSecurity},
    {"StringReleaseFreeMemoryMinutes", StringReleaseFreeMemoryMinutes},
    {"StringAdminExclude", StringAdminExclude},
    {"StringOperatorExclude", StringOperatorExclude},
    {"StringUserExclude", StringUserExclude},
    {"StringAdminInclude", StringAdminInclude},
    {"StringOperatorInclude", StringOperatorInclude},
    {"StringUserInclude", StringUserInclude},
    {"StringAdminPasswordExists", StringAdminPasswordExists},
    {"StringWebHelpParams", StringWebHelpParams},
    {"StringOpenSSLVersion", StringOpenSSLVersion},
    {"FunctionAddHeader", FunctionAddHeader},
    {"FunctionContentType", FunctionContentType},
    {nullptr, nullptr},
};
