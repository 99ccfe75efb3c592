// The defaults of the request road's hooks until their modules are in the tree. They
// give a working server of plain files and extensions: every user is anonymous,
// every request may go on, forms pass through the page engine unchanged.
#pragma once

#include "server/server_hooks.h"

void DefaultUpdateUserToken(HttpRequest *request);
void DefaultAllocateSsoSteParameters(HttpRequest *request);
bool DefaultIsSteRequest(HttpRequest *request);
bool DefaultValidateSsoSteRequest(HttpRequest *request);
void DefaultRewriteSteRequest(HttpRequest *request);
void DefaultGenerateSSOSTEUserToken(HttpRequest *request);
const char *DefaultSteParameter(HttpRequest *request, const char *name);
int DefaultProcessHtmlForm(EXTENSION_CONTROL_BLOCK *ecb, DWORD mode, int search, char *path, void *arguments);
void DefaultCloseManagedFiles(HttpRequest *request);
int DefaultMakeExtensionCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out);
int DefaultPushTempFile(HttpRequest *request, const char *path);
void DefaultDeleteTempFiles(HttpRequest *request);
void DefaultSessionUserAndGroup(HttpRequest *request, const char **user, const char **group);
bool DefaultIsOptionEnabled(WorkingSet *ws, const char *name);
DWORD DefaultGenericProxyServer(EXTENSION_CONTROL_BLOCK *ecb);
int DefaultSendStatusPage(EXTENSION_CONTROL_BLOCK *ecb, int status);
BOOL DefaultSendFormPage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *pageText);
BOOL DefaultSendResponsePage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *message);
int DefaultFetchTagFile(EXTENSION_CONTROL_BLOCK *ecb, int port, const char *requestLine, char *path);
// Until the users, options, trust-list and agent modules install theirs: no cookie, no
// local administrator, no stored hash, the options' reset values, no flag row, empty IP
// sets, no trusted certificate, no navigation file.
void DefaultSessionCookie(HttpRequest *request, char *buffer, size_t size);
bool DefaultIsLocalAdministrator(HttpRequest *request);
bool DefaultStoredPasswordHash(WorkingSet *ws, const char *name, char *hash);
bool DefaultAdministratorHashSet(WorkingSet *ws);
void DefaultCopyTrustMode(char *buffer, size_t size);
void DefaultCopyZRNameList(char *buffer, size_t size);
int DefaultKeyExpirationMins();
int DefaultFlagOptionState(WorkingSet *ws, const char *name);
int DefaultCopyIpRangePairs(WorkingSet *ws, int role, bool include, uint32_t *pairs, int maxPairs);
void DefaultForEachTrustListRow(WorkingSet *ws, void (*row)(void *context, const char *path, const char *cn),
                                void *context);
char *DefaultReadNavigationFile(WorkingSet *ws, const char *path);
