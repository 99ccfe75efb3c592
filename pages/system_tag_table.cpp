// The rows of the system tag table, in their final order: a shortened name on a page
// reaches the first row it begins (so "ObjectIsapi" reaches ObjectIsapiECB).
#include "pages/system_tag_table.h"

#include "pages/extension_objects.h"
#include "pages/object_tags.h"
#include "pages/string_tags.h"

namespace {

// The debug and table-display rows keep their places; until their pages are built
// they print nothing.
int DebugTagPending(EXTENSION_CONTROL_BLOCK *, TagPrint, int) { return 1; }

}  // namespace

// The header declares this array without a size, so the closing null-name row is the only end a
// walker such as PrintTableRows can see; keep it last. Moving or inserting a row can change what
// pages reach: "StringUser" begins StringUserCookie and StringUserAccountName, and gets the cookie
// because it comes first. For the same reason, a new name that extends an existing one belongs
// after it, or it would capture even the full shorter name. The tag display calls the handlers
// here with stamp -1 and expects help text, so a handler must accept that value without doing its
// normal work.
const TagTableEntry SystemTagTable[] = {
    {"ObjectIsapiECB", ObjectIsapiECB},
    {"ObjectHTTPRequest", ObjectHTTPRequest},
    {"ObjectWorkingSet", ObjectWorkingSet},
    {"ObjectIsapiExtension", ObjectIsapiExtension},
    {"ObjectDiscoveryData", ObjectDiscoveryData},
    {"ObjectManagementServers", ObjectManagementServers},
    {"ObjectConnectionData", ObjectConnectionData},
    {"ObjectIsapiProperties", ObjectIsapiProperties},
    {"ObjectKOVDProperties", ObjectKOVDProperties},
    {"ObjectIsapiStatus", ObjectIsapiStatus},
    {"ObjectIpAddresses", ObjectIpAddresses},
    {"VariablesProxyConfiguration", VariablesProxyConfiguration},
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
    {"LogFileInformation", DebugTagPending},
    {"DebugFormAvailable", DebugTagPending},
    {"DebugFileInformation", DebugTagPending},
    {"DebugPoolInformation", DebugTagPending},
    {"DebugMemoryHexDump", DebugTagPending},
    {"DebugCategoriesForm", DebugTagPending},
    {"DebugAppletConsole", DebugTagPending},
    {"DebugActiveRequests", DebugTagPending},
    {"DebugMemoryObject", DebugTagPending},
    {"TableDisplayTags", DebugTagPending},
    {"ObjectNavigationTag", ObjectNavigationTag},
    {nullptr, nullptr},
};
