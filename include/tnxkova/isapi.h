/* The ISAPI-style types that extensions compile against: the basic words, the
   connection handle, the version record and the three entry points. */
#ifndef TNXKOVA_ISAPI_H
#define TNXKOVA_ISAPI_H

#include <stdint.h>

#include "tnxkova/export.h"

KOVA_EXTERN_C_BEGIN

typedef uint32_t DWORD;
typedef int BOOL;
typedef void *HCONN;

/* Filled by an extension's GetExtensionVersion. */
typedef struct _HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[256];
} HSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO *version);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK *ecb);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD flags);

KOVA_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(HSE_VERSION_INFO) == 260, "HSE_VERSION_INFO layout");
#else
_Static_assert(sizeof(HSE_VERSION_INFO) == 260, "HSE_VERSION_INFO layout");
#endif

#endif
