/* The ISAPI-style interface between the server and its extensions: the basic types,
   the request results an extension returns, the ServerSupportFunction codes, the
   version record of GetExtensionVersion, the control block the server hands to
   HttpExtensionProc, and the multipart-upload parameters of code 2014.

   Each record's tag is its type name, so "struct EXTENSION_CONTROL_BLOCK;" declares it.
   The records hold pointers, so they keep the natural x86-64 layout; cbSize holds
   sizeof(EXTENSION_CONTROL_BLOCK), 192 here (the 32-bit layout was 144 bytes). */
#ifndef TNXKOVA_ISAPI_H
#define TNXKOVA_ISAPI_H

#include <stddef.h>
#include <stdint.h>

#include "tnxkova/export.h"

#ifdef __cplusplus
#define KOVA_ISAPI_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define KOVA_ISAPI_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

KOVA_EXTERN_C_BEGIN

typedef uint32_t DWORD;
typedef int BOOL;
typedef void *HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Request results (the value HttpExtensionProc returns) ---- */

#define HSE_STATUS_SUCCESS 1                /* handled */
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2  /* raw handler: keep the connection open */
#define HSE_STATUS_ERROR 4                  /* refused by the access check */
#define HSE_STATUS_NOT_HANDLED 1000         /* raw handler: offer it to the next one */
#define HSE_STATUS_SHUTDOWN_HTTP 1012       /* close; stop the instance unless on the main port */
#define HSE_STATUS_SHUTDOWN_PROXY 1013      /* stop the instance */
#define HSE_STATUS_RECONNECT 1014           /* rebind the port */
#define HSE_STATUS_AUTHORIZATION 1015       /* the user must log in */
#define HSE_STATUS_URL_TOO_LONG 1016        /* the mapped path is too long: 413 */

/* ---- ServerSupportFunction codes ----
   Arguments are (HCONN, code, lpvBuffer, lpdwSize, lpdwDataType); the last one is
   untyped because some codes store a pointer through it.
     1    buffer: location URL; size: length of the extra header text (0: up to NUL);
          data type: extra header text. Sends a 302 with Location.
     3    buffer: status text ("401 Unauthorized") or NULL; size, data type: header text.
     2000, 2001, 2013
          buffer: form arguments; size: non-zero when data type names the file;
          data type: the file's path. Sends a file, a form, a file run as a form.
     2002 reconfigure the instance.
     2003 size: buffer length; data type: buffer for the debug file's path.
     2004 size: buffer size (in/out); data type: buffer for the user cache directory.
     2005 buffer: property name; data type: DWORD * receiving the access rights.
     2006 buffer: DWORD * receiving the needed size; size: buffer size; data type:
          buffer for the cookie.
     2007 buffer: characters to decode; data type: char ** receiving the form data.
     2008 data type: char ** receiving the value of the tag being processed.
     2009 data type: void ** receiving the instance handle.
     2010 as 2006, for the path of the spooled request body.
     2011 buffer: content type.           2012 buffer: "Name: value" header line.
     2014 buffer: MultiFormParameters *; size: output size; data type: output buffer.
     2015 buffer: form arguments; size: length; data type: page text.
     2016 buffer: tag name; data type: value.
     2017, 2018, 2019
          size: buffer size (in/out); data type: buffer for the configuration base,
          the default language, the request's language.
     2020 data type: DWORD * receiving the next namespace number.
     2021 data type: DWORD * receiving the client's IPv4 address (network order). */

#define HSE_REQ_SEND_URL_REDIRECT_RESP 1
#define HSE_REQ_SEND_URL 2
#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_DONE_WITH_SESSION 4
#define HSE_REQ_MAP_URL_TO_PATH 1001
#define HSE_REQ_GET_SSPI_INFO 1002
#define HSE_APPEND_LOG_PARAMETER 1003
#define HSE_REQ_SEND_URL_EX 1004
#define HSE_REQ_IO_COMPLETION 1005
#define HSE_REQ_TRANSMIT_FILE 1006
#define HSE_REQ_REFRESH_ISAPI_ACL 1007
#define HSE_REQ_SEND_GENERIC_FILE 2000
#define HSE_REQ_SEND_GENERIC_FORM 2001
#define HSE_REQ_ISAPI_REGISTRATION 2002
#define HSE_REQ_ISAPI_DEBUG 2003
#define HSE_REQ_USER_DIRECTORY 2004
#define HSE_REQ_CHECK_SECURITY 2005
#define HSE_REQ_GET_COOKIE 2006
#define HSE_REQ_PARSE_METHOD 2007
#define HSE_REQ_GET_FORM_VALUE 2008
#define HSE_REQ_GET_HTTP_HANDLE 2009
#define HSE_REQ_CACHE_FILE 2010
#define HSE_REQ_SET_CONTENT_TYPE 2011
#define HSE_REQ_ADD_HTTP_HEADER 2012
#define HSE_REQ_SEND_AS_FORM 2013
#define HSE_REQ_PARSE_MULTIFORM 2014
#define HSE_REQ_SEND_BUFFER_FORM 2015
#define HSE_REQ_SET_FORM_TAG 2016
#define HSE_REQ_CONFIGURATION_BASE 2017
#define HSE_REQ_DEFAULT_LANGUAGE 2018
#define HSE_REQ_LANGUAGE 2019
#define HSE_REQ_GET_NAMESPACE 2020
#define HSE_REQ_GET_CLIENT_ADDRESS 2021

/* ---- Extension entry points ---- */

#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_LOG_BUFFER_LEN 80
#define HSE_VERSION_1_0 0x00010000u

/* Filled by GetExtensionVersion. */
typedef struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

KOVA_ISAPI_STATIC_ASSERT(sizeof(HSE_VERSION_INFO) == 260, "HSE_VERSION_INFO is 260 bytes");

/* The control block of one request. The server owns it; it stays valid until
   HttpExtensionProc returns. */
typedef struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;                     /* sizeof(EXTENSION_CONTROL_BLOCK) */
  DWORD dwVersion;                  /* HSE_VERSION_1_0 */
  HCONN ConnID;                     /* the connection handle every callback takes */
  DWORD dwHttpStatusCode;           /* 0; set before asking for a response header */
  char lpszLogData[HSE_LOG_BUFFER_LEN];
  char *lpszMethod;                 /* REQUEST_METHOD, "" when absent */
  char *lpszQueryString;            /* QUERY_STRING */
  char *lpszPathInfo;               /* PATH_INFO */
  char *lpszPathTranslated;         /* the mapped file, at least 260 bytes */
  DWORD cbTotalBytes;               /* the body's length */
  DWORD cbAvailable;                /* the body bytes in lpbData */
  unsigned char *lpbData;           /* the query, or the body's first part */
  char *lpszContentType;            /* CONTENT_TYPE */
  BOOL (*GetServerVariable)(HCONN hConn, char *lpszVariableName, void *lpvBuffer, DWORD *lpdwSize);
  BOOL (*WriteClient)(HCONN ConnID, void *Buffer, DWORD *lpdwBytes, DWORD dwReserved);
  BOOL (*ReadClient)(HCONN ConnID, void *lpvBuffer, DWORD *lpdwSize);
  BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, void *lpvBuffer, DWORD *lpdwSize,
                                void *lpdwDataType);
} EXTENSION_CONTROL_BLOCK;

KOVA_ISAPI_STATIC_ASSERT(sizeof(EXTENSION_CONTROL_BLOCK) == 192, "EXTENSION_CONTROL_BLOCK is 192 bytes");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbSize) == 0, "cbSize at 0");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, dwVersion) == 4, "dwVersion at 4");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8, "ConnID at 8");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode) == 16, "dwHttpStatusCode at 16");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData) == 20, "lpszLogData at 20");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104, "lpszMethod at 104");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszQueryString) == 112, "lpszQueryString at 112");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathInfo) == 120, "lpszPathInfo at 120");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated) == 128, "lpszPathTranslated at 128");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136, "cbTotalBytes at 136");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable) == 140, "cbAvailable at 140");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == 144, "lpbData at 144");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType) == 152, "lpszContentType at 152");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160, "GetServerVariable at 160");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, WriteClient) == 168, "WriteClient at 168");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ReadClient) == 176, "ReadClient at 176");
KOVA_ISAPI_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == 184,
                         "ServerSupportFunction at 184");

/* The three entry points an extension registers. */
typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO *pVer);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK *pECB);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD dwFlags);

/* ---- Multipart upload (HSE_REQ_PARSE_MULTIFORM) ---- */

#define MULTIFORM_MAKE_WRITABLE 0x1  /* a read-only target is made writable for the upload */
#define MULTIFORM_MAKE_READONLY 0x2  /* the stored file is made read-only */

typedef struct MultiFormParameters {
  DWORD Flags;                   /* MULTIFORM_* bits */
  const char *FieldName;         /* the form field that carries the file */
  const char *UploadDirectory;   /* the directory that receives it */
  DWORD Error;                   /* out: 0, 1 no memory, 11 nothing stored */
} MultiFormParameters;

KOVA_ISAPI_STATIC_ASSERT(sizeof(MultiFormParameters) == 32, "MultiFormParameters is 32 bytes");
KOVA_ISAPI_STATIC_ASSERT(offsetof(MultiFormParameters, Flags) == 0, "Flags at 0");
KOVA_ISAPI_STATIC_ASSERT(offsetof(MultiFormParameters, FieldName) == 8, "FieldName at 8");
KOVA_ISAPI_STATIC_ASSERT(offsetof(MultiFormParameters, UploadDirectory) == 16, "UploadDirectory at 16");
KOVA_ISAPI_STATIC_ASSERT(offsetof(MultiFormParameters, Error) == 24, "Error at 24");

KOVA_EXTERN_C_END

#endif
