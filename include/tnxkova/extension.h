/* The extension record a host registers, the message, property and status arrays an
   extension describes itself with, and the registration exports.

   Records use the native 64-bit layout; Size holds sizeof (1120 for
   KOVAIsapiExtension). Arrays end with an entry whose Size is 0, and every count
   includes that entry. An entry's Size is only tested for 0 or not.

   GetExtensionVersion and TerminateExtension are called with the server's lock
   CS_SERVER held: they must not call back into the registry (KOVAStatusUpdate,
   KOVARegisterIsapiExtension, KOVAExportHtmlTags). */
#ifndef TNXKOVA_EXTENSION_H
#define TNXKOVA_EXTENSION_H

#include <stddef.h>
#include <stdint.h>

#include "tnxkova/export.h"
#include "tnxkova/isapi.h"

KOVA_EXTERN_C_BEGIN

struct WorkingSet;

/* Flags of an extension. */
#define KOVA_EXTENSION_RAW_HANDLER 0x1u     /* receives requests of unrecognised methods */
#define KOVA_EXTENSION_HIDDEN 0x2u          /* left out of status reports */
#define KOVA_EXTENSION_SERIALIZE_NAME 0x4u  /* its requests run one at a time, keyed on Name */
#define KOVA_EXTENSION_SERIALIZE_URL 0x8u   /* its requests run one at a time, keyed on the URL */
#define KOVA_EXTENSION_ENGLISH_ONLY 0x10u   /* its pages are always in "ENG" */
#define KOVA_EXTENSION_HTTP11 0x20u         /* OPTIONS, M-GET, M-POST; HTTP/1.1 status lines */
#define KOVA_EXTENSION_OPTIONS_STAR 0x40u   /* answers "OPTIONS *" */
#define KOVA_EXTENSION_CIM_DEFAULT 0x80u    /* default handler of CIM-XML requests */
#define KOVA_EXTENSION_CIMOM 0x100u         /* reported as a CIM object manager */

typedef struct KOVAMessage {
  DWORD Size; /* non-zero for an entry, 0 for the terminator */
  char *Language;
  char *Content;
} KOVAMessage;

typedef struct KOVAProperty {
  DWORD Size; /* non-zero for an entry, 0 for the terminator */
  char *Name;
  DWORD DescriptionCount;
  KOVAMessage *Description;
  DWORD ReadAccess;
  DWORD WriteAccess;
} KOVAProperty;

typedef struct KOVAStatus {
  DWORD Size; /* non-zero for an entry, 0 for the terminator */
  char *Name;
  DWORD DescriptionCount;
  KOVAMessage *Description;
  DWORD Condition;
  DWORD Status;
} KOVAStatus;

typedef struct KOVAIsapiExtension {
  DWORD Size; /* sizeof(KOVAIsapiExtension) */
  char Name[260];
  char File[260];
  char Script[260];
  char UrlBase[260];
  DWORD Flags;
  DWORD DescriptionCount;
  KOVAMessage *Description;
  DWORD PropertiesCount;
  KOVAProperty *Properties;
  DWORD StatusCount;
  KOVAStatus *Status;
  PFN_GETEXTENSIONVERSION GetExtensionVersion;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc;
  PFN_TERMINATEEXTENSION TerminateExtension;
} KOVAIsapiExtension;

/* 0 registered, 1 no memory, 2 no working set, a wrong Size or an empty Name,
   14 a count that does not match its array. The registry copies everything. */
KOVA_API int KOVARegisterIsapiExtension(struct WorkingSet *ws, KOVAIsapiExtension *extension);

/* Updates a status entry of a registered extension: its messages (count including
   the terminator) and, when given, its Condition and Status. 1 when anything
   changed, else 0. */
KOVA_API int KOVAStatusUpdate(struct WorkingSet *ws, const char *extension_name, const char *status_name,
                              DWORD message_count, KOVAMessage *messages, DWORD *condition, DWORD *status);

KOVA_EXTERN_C_END

#ifdef __cplusplus
#define KOVA_EXTENSION_ASSERT static_assert
#else
#define KOVA_EXTENSION_ASSERT _Static_assert
#endif
KOVA_EXTENSION_ASSERT(sizeof(KOVAMessage) == 24, "KOVAMessage size");
KOVA_EXTENSION_ASSERT(offsetof(KOVAMessage, Language) == 8, "KOVAMessage.Language");
KOVA_EXTENSION_ASSERT(offsetof(KOVAMessage, Content) == 16, "KOVAMessage.Content");
KOVA_EXTENSION_ASSERT(sizeof(KOVAProperty) == 40, "KOVAProperty size");
KOVA_EXTENSION_ASSERT(offsetof(KOVAProperty, Name) == 8, "KOVAProperty.Name");
KOVA_EXTENSION_ASSERT(offsetof(KOVAProperty, DescriptionCount) == 16, "KOVAProperty.DescriptionCount");
KOVA_EXTENSION_ASSERT(offsetof(KOVAProperty, Description) == 24, "KOVAProperty.Description");
KOVA_EXTENSION_ASSERT(offsetof(KOVAProperty, ReadAccess) == 32, "KOVAProperty.ReadAccess");
KOVA_EXTENSION_ASSERT(offsetof(KOVAProperty, WriteAccess) == 36, "KOVAProperty.WriteAccess");
KOVA_EXTENSION_ASSERT(sizeof(KOVAStatus) == 40, "KOVAStatus size");
KOVA_EXTENSION_ASSERT(offsetof(KOVAStatus, Name) == 8, "KOVAStatus.Name");
KOVA_EXTENSION_ASSERT(offsetof(KOVAStatus, DescriptionCount) == 16, "KOVAStatus.DescriptionCount");
KOVA_EXTENSION_ASSERT(offsetof(KOVAStatus, Description) == 24, "KOVAStatus.Description");
KOVA_EXTENSION_ASSERT(offsetof(KOVAStatus, Condition) == 32, "KOVAStatus.Condition");
KOVA_EXTENSION_ASSERT(offsetof(KOVAStatus, Status) == 36, "KOVAStatus.Status");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, Name) == 4, "KOVAIsapiExtension.Name");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, File) == 264, "KOVAIsapiExtension.File");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, Script) == 524, "KOVAIsapiExtension.Script");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, UrlBase) == 784, "KOVAIsapiExtension.UrlBase");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, Flags) == 1044, "KOVAIsapiExtension.Flags");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, DescriptionCount) == 1048, "KOVAIsapiExtension.DescriptionCount");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, Description) == 1056, "KOVAIsapiExtension.Description");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, PropertiesCount) == 1064, "KOVAIsapiExtension.PropertiesCount");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, Properties) == 1072, "KOVAIsapiExtension.Properties");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, StatusCount) == 1080, "KOVAIsapiExtension.StatusCount");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, Status) == 1088, "KOVAIsapiExtension.Status");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, GetExtensionVersion) == 1096,
                      "KOVAIsapiExtension.GetExtensionVersion");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, HttpExtensionProc) == 1104,
                      "KOVAIsapiExtension.HttpExtensionProc");
KOVA_EXTENSION_ASSERT(offsetof(KOVAIsapiExtension, TerminateExtension) == 1112,
                      "KOVAIsapiExtension.TerminateExtension");
KOVA_EXTENSION_ASSERT(sizeof(KOVAIsapiExtension) == 1120, "KOVAIsapiExtension size");
#undef KOVA_EXTENSION_ASSERT

#endif
