// ServerSupportFunction: the standard ISAPI codes 1 (redirect) and 3 (response header)
// and the private codes 2000 to 2021. A request without an HTTP/1.x request line, or
// whose connection is closed, gets no service at all.
#include "server/support_function.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/header_table.h"
#include "server/http_date.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/plain_file.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/response_writer.h"
#include "server/send_layer.h"
#include "server/server_hooks.h"
#include "server/url_mapping.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "tnxkova/extension.h"

namespace {

// Serves the calls an extension makes back into the server. ServerSupportFunction checks the
// request, then passes the code to one of the senders or to ServeQuery. The senders write to the
// socket themselves or fill the request's response fields and call SendHttpResponse, and their
// outcome becomes the answer. ServeQuery returns nothing, so an unknown code or a missing argument
// there still ends in TRUE. The three caller pointers change their meaning with the code: buffer
// can be a Location, form arguments or the place for a needed size.
constexpr const char kLabel[] = "http";
constexpr size_t kPathSize = 260;

struct CodeName {
  DWORD code;
  const char *name;
};

// A row only gives a code its name and does not decide whether the code is served. A code without
// a row, such as 2021, gets an empty name.
constexpr CodeName kCodeNames[] = {
    {1, "HSE_REQ_SEND_URL_REDIRECT_RESP"},
    {2, "HSE_REQ_SEND_URL"},
    {3, "HSE_REQ_SEND_RESPONSE_HEADER"},
    {4, "HSE_REQ_DONE_WITH_SESSION"},
    {1001, "HSE_REQ_MAP_URL_TO_PATH"},
    {1002, "HSE_REQ_GET_SSPI_INFO"},
    {1003, "HSE_APPEND_LOG_PARAMETER"},
    {1004, "HSE_REQ_SEND_URL_EX"},
    {1005, "HSE_REQ_IO_COMPLETION"},
    {1006, "HSE_REQ_TRANSMIT_FILE"},
    {1007, "HSE_REQ_REFRESH_ISAPI_ACL"},
    {2000, "HSE_REQ_SEND_GENERIC_FILE"},
    {2001, "HSE_REQ_SEND_GENERIC_FORM"},
    {2002, "HSE_REQ_ISAPI_REGISTRATION"},
    {2003, "HSE_REQ_ISAPI_DEBUG"},
    {2004, "HSE_REQ_USER_DIRECTORY"},
    {2005, "HSE_REQ_CHECK_SECURITY"},
    {2006, "HSE_REQ_GET_COOKIE"},
    {2007, "HSE_REQ_PARSE_METHOD"},
    {2008, "HSE_REQ_GET_FORM_VALUE"},
    {2009, "HSE_REQ_GET_HTTP_HANDLE"},
    {2010, "HSE_REQ_CACHE_FILE"},
    {2011, "HSE_REQ_SET_CONTENT_TYPE"},
    {2012, "HSE_REQ_ADD_HTTP_HEADER"},
    {2013, "HSE_REQ_SEND_AS_FORM"},
    {2014, "HSE_REQ_PARSE_MULTIFORM"},
    {2015, "HSE_REQ_SEND_BUFFER_FORM"},
    {2016, "HSE_REQ_SET_FORM_TAG"},
    {2017, "HSE_REQ_CONFIGURATION_BASE"},
    {2018, "HSE_REQ_DEFAULT_LANGUAGE"},
    {2019, "HSE_REQ_LANGUAGE"},
    {2020, "HSE_REQ_GET_NAMESPACE"},
};

// Sizes the name buffer in ServerSupportFunction. GetHseRequestName copies without a bound, so a
// longer name in the table needs a larger value here; the longest now,
// HSE_REQ_SEND_URL_REDIRECT_RESP, has 30 characters.
constexpr size_t kLongestCodeName = 32;

bool Traced() { return DebugCategory(DEBUG_ISAPICALLS) != 0; }

// Needs a request with a WorkingSet, which ServerSupportFunction has tested before any helper
// runs.
MemoryRoot *RootOf(HttpRequest *request) { return &request->WorkingSet->MemoryRoot; }

// A size argument that is missing counts as 0.
DWORD SizeOf(const DWORD *size) { return size != nullptr ? *size : 0; }

// A null text counts as having no break, so an optional argument that was left out passes the
// check.
bool HasLineBreak(const char *text) { return text != nullptr && strpbrk(text, "\r\n") != nullptr; }

// The texts go out as arguments, never as the format: a Location may carry '%'.
int SendLine(HttpRequest *request, const char *name, const char *value) {
  return TnxKovaSendHttpString(&request->Socket, request->Tls, "%s%s", name, value);
}

int SendDateAndServer(HttpRequest *request) {
  char date[64];
  FormatHttpDateNow(date, sizeof date);
  int result = SendLine(request, "Date: ", date);
  if (result == 0) {
    result = TnxKovaSendHttpString(&request->Socket, request->Tls, "Server: %s/%d.%d", kServerName,
                                   kServerMajorVersion, kServerMinorVersion);
  }
  return result;
}

// The extra header text as it stands; its length from *size when given and not 0,
// else up to its NUL. *size receives the bytes sent.
int SendHeaderText(HttpRequest *request, const char *text, DWORD *size) {
  // A length from the caller is used as it stands, so the text then needs no NUL. With *size 0,
  // the text "X: 1\r\n" is measured and 6 bytes are offered for sending.
  size_t length = SizeOf(size) != 0 ? *size : strlen(text);
  int sent = 0;
  int result = TnxKovaSendHttp(&request->Socket, request->Tls, text, static_cast<int>(length), &sent);
  // Written after a failed send too, so the caller can see how far it got.
  if (size != nullptr) *size = static_cast<DWORD>(sent);
  return result;
}

// Callers refuse before their first send, so FALSE here means that no part of the response has
// gone out. The message does not depend on Traced, unlike the other trace lines.
BOOL Refuse(HttpRequest *request, const char *what) {
  DebugOutput("ServerSupportFunction[%d]: %s with a line break refused\n", request->LogSocket, what);
  return FALSE;
}

// Each send runs only while the result is still 0, so the first failure skips the rest and gives
// FALSE. The order is fixed by the format of a response: the status line first, the header lines
// next, the empty line last.
BOOL SendRedirect(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb, const char *location, DWORD *size,
                  const char *headerText) {
  // A CR or LF in the Location would split the response.
  if (HasLineBreak(location)) return Refuse(request, "Location");
  // Set before the first send, so the control block shows 302 even when the sending fails.
  if (ecb != nullptr) ecb->dwHttpStatusCode = 302;
  int result = SendHttpStatus(request, 302);
  if (result == 0) result = SendDateAndServer(request);
  if (result == 0 && request->SetCookie != nullptr) result = SendLine(request, "Set-Cookie: ", request->SetCookie);
  if (result == 0 && location != nullptr) result = SendLine(request, "Location: ", location);
  // The text goes out unchanged before the closing empty line, so it must end its own last line
  // but must not bring the empty line itself.
  if (result == 0 && headerText != nullptr) result = SendHeaderText(request, headerText, size);
  if (result == 0) result = SendLine(request, "", "");
  return result == 0 ? TRUE : FALSE;
}

BOOL SendResponseHeader(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb, const char *statusText, DWORD *size,
                        const char *headerText) {
  if (HasLineBreak(statusText)) return Refuse(request, "status text");
  // A status the extension has already put into the block is kept; 0 counts as not set.
  if (ecb != nullptr && ecb->dwHttpStatusCode == 0) ecb->dwHttpStatusCode = 200;
  const int status = ecb != nullptr ? static_cast<int>(ecb->dwHttpStatusCode) : 200;
  int result;
  if (statusText != nullptr) {
    const DWORD flags = request->Extension != nullptr ? request->Extension->Flags : 0;
    // The client's minor version is echoed only for an extension with one of these two flags. For
    // an HTTP/1.1 request and the text "404 Not Found", a flagged extension gives "HTTP/1.1 404
    // Not Found", another one "HTTP/1.0 404 Not Found".
    const bool http11 = (flags & (KOVA_EXTENSION_HTTP11 | KOVA_EXTENSION_OPTIONS_STAR)) != 0;
    result = TnxKovaSendHttpString(&request->Socket, request->Tls, "HTTP/%d.%d %s", 1,
                                   http11 ? static_cast<int>(request->MinorVersion) : 0, statusText);
    // This branch writes the status line without SendHttpStatus, so it has to mark the line as
    // sent itself.
    request->StatusLineSent = 1;
  } else {
    result = SendHttpStatus(request, status);
  }
  // The test looks at the block's code, not at the digits in statusText. A caller that passes its
  // own text and leaves the block at 0 therefore gets Date and Server as for 200.
  if (result == 0 && status == 200) result = SendDateAndServer(request);
  // Unlike in SendRedirect, the header text takes the place of the empty line, so it must contain
  // the empty line that ends the head.
  if (result == 0) result = headerText != nullptr ? SendHeaderText(request, headerText, size) : SendLine(request, "", "");
  return result == 0 ? TRUE : FALSE;
}

BOOL SendFileOrForm(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb, DWORD code, void *arguments, DWORD *size,
                    const char *path) {
  const int id = request->LogSocket;
  // The value of *size only decides whether path is used; it does not limit the copy. With 0, or
  // without size or path, the control block's translated path is taken, and failing that an empty
  // one.
  if (SizeOf(size) != 0 && path != nullptr) {
    if (Traced()) DebugOutput("ServerSupportFunction[%d]: form length %d name %s\n", id, static_cast<int>(*size), path);
  } else {
    path = ecb != nullptr && ecb->lpszPathTranslated != nullptr ? ecb->lpszPathTranslated : "";
    if (Traced()) DebugOutput("ServerSupportFunction[%d]: form default %s\n", id, path);
  }
  // The page engine changes this path in place and counts on at least 260 bytes, so the size is
  // passed along instead of fitting the copy to the present text.
  SetPoolStringSized(&request->ResponsePath, path, kPathSize, RootOf(request), &request->MemoryGroup, kLabel,
                     __LINE__);
  request->FormArguments = arguments;
  const char *what = code == HSE_REQ_SEND_GENERIC_FILE ? "file" : code == HSE_REQ_SEND_GENERIC_FORM ? "form" : "send as form";
  if (Traced()) DebugOutput("ServerSupportFunction[%d]: %s %s\n", id, what, request->ResponsePath);
  // The order matters: the page engine leaves the file to send in ResponsePath, ProcessHttpFile
  // prepares the response for that file, and only then can it be sent. The answer comes from
  // SendHttpResponse alone.
  TnxKovaServerHooks.ProcessHtmlForm(ecb, code, 1, request->ResponsePath, request->FormArguments);
  TnxKovaServerHooks.ProcessHttpFile(request);
  return SendHttpResponse(request) == 0 ? TRUE : FALSE;
}

BOOL SendBufferForm(HttpRequest *request, void *arguments, DWORD *size, const char *text) {
  // Without a text nothing is sent and the request stays unchanged, yet the answer is TRUE.
  if (text == nullptr) return TRUE;
  // A missing size gives length 0 and so an empty body; the text is not measured with strlen.
  const DWORD length = SizeOf(size);
  request->ContentLength = static_cast<int32_t>(length);
  request->ContentKind = 1;
  request->FormArguments = arguments;
  // Exactly the announced bytes, so that the writer never reads past the copy.
  char *copy = DuplicatePoolBytes(text, length, RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
  if (copy == nullptr) return FALSE;
  // The old buffer is freed only after the copy has succeeded. A failed copy thus leaves it in
  // place, and text may even point into it.
  if (request->ResponseBuffer != nullptr) {
    TnxKovaFreeAndClearMemory(reinterpret_cast<void **>(&request->ResponseBuffer), kLabel, __LINE__);
  }
  request->ResponseBuffer = copy;
  SetPoolString(&request->ContentType, "text/html", RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
  return SendHttpResponse(request) == 0 ? TRUE : FALSE;
}

// A qualified search compares the whole name: HostInetPort "80", Name "/App" and property "Edit"
// give ":80/App/Edit". Case is ignored in both forms. The result points into the extension's own
// array, so CS_SERVER must stay held for as long as it is used.
const KOVAProperty *FindProperty(const KOVAIsapiReference *extension, const char *name, bool qualified) {
  if (extension == nullptr || extension->Properties == nullptr) return nullptr;
  // A record with Size 0 ends the list even when PropertiesCount is larger, while a record without
  // a name is just passed over.
  for (DWORD i = 0; i < extension->PropertiesCount && extension->Properties[i].Size != 0; ++i) {
    const KOVAProperty &property = extension->Properties[i];
    if (property.Name == nullptr) continue;
    if (qualified) {
      std::string full = std::string(":") + extension->HostInetPort + extension->Name + "/" + property.Name;
      if (AsciiEqualNoCase(full.c_str(), name)) return &property;
    } else if (AsciiEqualNoCase(property.Name, name)) {
      return &property;
    }
  }
  return nullptr;
}

void CheckSecurity(HttpRequest *request, const char *name, DWORD *answer) {
  // Stays 0 when no property matches, so an unknown name is answered with no rights.
  DWORD rights = 0;
  // The extension list and its records' arrays change only under CS_SERVER: a
  // registration of the request's own extension replaces its property array.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // A leading ':' marks a qualified name, which is looked for in the working set's whole extension
  // list up to the first match. Any other name is looked for only in the request's own extension.
  if (name[0] == ':') {
    for (KOVAIsapiReference *extension = request->WorkingSet->Extensions; extension != nullptr;
         extension = extension->Next) {
      if (const KOVAProperty *property = FindProperty(extension, name, true)) {
        TnxKovaMappingHooks.GetAccessRights(request, property, &rights);
        break;
      }
    }
  } else if (const KOVAProperty *property = FindProperty(request->Extension, name, false)) {
    TnxKovaMappingHooks.GetAccessRights(request, property, &rights);
  }
  // The lock is kept until here because GetAccessRights still reads the property found in the
  // array.
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  *answer = rights;
  if (Traced()) DebugOutput("ServerSupportFunction[%d]: '%s' %08X\n", request->LogSocket, name, rights);
}

void ParseMultiForm(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb, MultiFormParameters *parameters,
                    DWORD *size, char *output) {
  const char *method = GetServerVariableValue(request, "REQUEST_METHOD");
  const char *type = GetServerVariableValue(request, "CONTENT_TYPE");
  const char *boundary = FindText(type, "boundary=", 1);
  // The boundary is tested for null here, before the pointer is moved on below. A request that
  // fails any of the three tests is reported through Error, since the caller's answer stays TRUE.
  if (strcmp(method, "POST") != 0 || !AsciiStartsWithNoCase(type, "multipart/form-data;") || boundary == nullptr) {
    parameters->Error = 11;
    return;
  }
  // Skips the 9 characters of the key: from "boundary=XyZ" the hook receives "XyZ", along with
  // anything that follows it in the header.
  boundary += strlen("boundary=");
  char stored[kPathSize] = "";
  DWORD error = 0;
  TnxKovaMappingHooks.ProcessMultiFormData(ecb, boundary, parameters->Flags, parameters->FieldName,
                                          parameters->UploadDirectory, &error, stored);
  parameters->Error = error;
  // Makes sure that strlen below ends inside the array, whatever the hook has written.
  stored[kPathSize - 1] = '\0';
  // The name is handed over only when it fits with its NUL: "a.txt" needs a *size of at least 6.
  // Otherwise output is left alone, and *size is not changed in either case.
  if (error == 0 && stored[0] != '\0' && output != nullptr && strlen(stored) + 1 <= SizeOf(size)) {
    memcpy(output, stored, strlen(stored) + 1);
    if (Traced()) DebugOutput("ServerSupportFunction[%d]: uploaded '%s'\n", request->LogSocket, stored);
  }
}

// The private codes that only read or set fields of the request.
void ServeQuery(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb, DWORD code, void *buffer, DWORD *size,
                void *dataType) {
  const int id = request->LogSocket;
  WorkingSet *ws = request->WorkingSet;
  // Only codes that answer with text use this view of dataType; the others cast it to the kind of
  // value they store.
  char *out = static_cast<char *>(dataType);
  switch (code) {
    case HSE_REQ_ISAPI_DEBUG:
      if (out == nullptr || SizeOf(size) == 0) return;
      // Leaves an empty text for the caller when the hook writes nothing.
      out[0] = '\0';
      TnxKovaMappingHooks.GetDebugFileName(request, out, *size);
      if (Traced()) DebugOutput("ServerSupportFunction[%d]: debugFile '%s'\n", id, out);
      return;
    case HSE_REQ_USER_DIRECTORY: {
      if (out == nullptr || size == nullptr) return;
      // Starts empty and the hook's result is not looked at, so a hook that writes nothing yields
      // an empty directory.
      char directory[kPathSize] = "";
      TnxKovaServerHooks.MakeExtensionCachePath(ecb, directory);
      directory[kPathSize - 1] = '\0';
      CopyBySizeProtocolA(directory, size, out);
      if (Traced()) DebugOutput("ServerSupportFunction[%d]: dir '%s'\n", id, directory);
      return;
    }
    case HSE_REQ_CHECK_SECURITY:
      if (buffer == nullptr || dataType == nullptr) return;
      CheckSecurity(request, static_cast<const char *>(buffer), static_cast<DWORD *>(dataType));
      return;
    case HSE_REQ_GET_COOKIE:
      // For this code, buffer is not input: it receives the needed length, while size gives the
      // room in out.
      CopyBySizeProtocolB(request->SetCookie, static_cast<DWORD *>(buffer), size, out);
      // The cookie is a credential: only its length goes into the trace.
      if (Traced())
        DebugOutput("ServerSupportFunction[%d]: cookie of %d characters\n", id,
                    request->SetCookie != nullptr ? static_cast<int>(strlen(request->SetCookie)) : 0);
      return;
    case HSE_REQ_PARSE_METHOD: {
      if (buffer == nullptr || dataType == nullptr) return;
      char *form = TnxKovaMappingHooks.GetFormDataEx(ecb, static_cast<const char *>(buffer));
      *static_cast<char **>(dataType) = form;
      // Form data carries passwords on the login and password pages.
      if (Traced())
        DebugOutput("ServerSupportFunction[%d]: args of %d characters\n", id,
                    form != nullptr ? static_cast<int>(strlen(form)) : 0);
      return;
    }
    case HSE_REQ_GET_FORM_VALUE:
      // The caller receives the request's own pointer, not a copy of the text.
      if (dataType == nullptr) return;
      *static_cast<char **>(dataType) = request->FormValue;
      if (Traced())
        DebugOutput("ServerSupportFunction[%d]: value '%s'\n", id, request->FormValue ? request->FormValue : "");
      return;
    case HSE_REQ_GET_HTTP_HANDLE:
      if (dataType == nullptr) return;
      *static_cast<WorkingSet **>(dataType) = ws;
      return;
    case HSE_REQ_CACHE_FILE:
      CopyBySizeProtocolB(request->SpoolPath, static_cast<DWORD *>(buffer), size, out);
      if (Traced())
        DebugOutput("ServerSupportFunction[%d]: cachefile '%s'\n", id, request->SpoolPath ? request->SpoolPath : "");
      return;
    case HSE_REQ_SET_CONTENT_TYPE:
      if (buffer == nullptr) return;
      SetPoolString(&request->ContentType, static_cast<const char *>(buffer), RootOf(request), &request->MemoryGroup,
                    kLabel, __LINE__);
      return;
    case HSE_REQ_ADD_HTTP_HEADER:
      if (buffer == nullptr) return;
      TnxKovaAddHeaderToTable(id, RootOf(request), &request->MemoryGroup, &request->ExtraHeaders, nullptr,
                              static_cast<const char *>(buffer));
      return;
    case HSE_REQ_PARSE_MULTIFORM:
      if (buffer == nullptr) return;
      ParseMultiForm(request, ecb, static_cast<MultiFormParameters *>(buffer), size, out);
      return;
    case HSE_REQ_SET_FORM_TAG:
      if (buffer == nullptr || dataType == nullptr) return;
      TnxKovaMappingHooks.AddFormTag(request, static_cast<const char *>(buffer), static_cast<const char *>(dataType));
      return;
    case HSE_REQ_CONFIGURATION_BASE: {
      if (out == nullptr || SizeOf(size) == 0 || ws->Parameters == nullptr) return;
      // The directory is a fixed array that may be full without a NUL, so the length is bounded by
      // its size before the text is copied.
      std::string base(ws->Parameters->WBEMDirectory, strnlen(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory));
      CopyBySizeProtocolA(base.c_str(), size, out);
      if (Traced()) DebugOutput("ServerSupportFunction[%d]: base '%s'\n", id, base.c_str());
      return;
    }
    case HSE_REQ_DEFAULT_LANGUAGE:
      if (out == nullptr || SizeOf(size) == 0) return;
    {
      // Working on a copy keeps the text valid through both uses below. The braces end its scope,
      // because C++ does not let the later case labels jump past its initialisation.
      const std::string language = TnxKovaCopyDefaultLanguage(ws);
      CopyBySizeProtocolA(language.c_str(), size, out);
      if (Traced()) DebugOutput("ServerSupportFunction[%d]: defaultLanguage '%s'\n", id, language.c_str());
      return;
    }
    case HSE_REQ_LANGUAGE:
      if (out == nullptr || SizeOf(size) == 0) return;
      CopyBySizeProtocolA(request->Language, size, out);
      if (Traced()) DebugOutput("ServerSupportFunction[%d]: language '%s'\n", id, request->Language ? request->Language : "");
      return;
    case HSE_REQ_GET_NAMESPACE:
      // Only the low 16 bits are handed out, so a number of 65537 is answered as 1 and values can
      // come round again.
      if (dataType == nullptr) return;
      *static_cast<DWORD *>(dataType) = NextNamespaceNumber(request) & 0xFFFFu;
      return;
    case HSE_REQ_GET_CLIENT_ADDRESS:
      if (dataType == nullptr) return;
      *static_cast<DWORD *>(dataType) = request->ClientAddress;
      return;
    default:
      return;
  }
}

}  // namespace

// output needs room for the longest name in the table and its NUL. An unknown code leaves it
// empty, and a null output is simply returned.
char *GetHseRequestName(DWORD code, char *output) {
  if (output == nullptr) return output;
  output[0] = '\0';
  for (const CodeName &entry : kCodeNames) {
    if (entry.code == code) {
      memcpy(output, entry.name, strlen(entry.name) + 1);
      break;
    }
  }
  return output;
}

// *size is the room on entry and the needed size with the NUL on return, whether or not the text
// was copied. "en" needs 3: with *size 2 nothing is copied and *size becomes 3, so the caller can
// ask again with enough room. A null text counts as empty and needs 1.
void CopyBySizeProtocolA(const char *text, DWORD *size, char *buffer) {
  if (size == nullptr) return;
  if (text == nullptr) text = "";
  const size_t needed = strlen(text) + 1;
  if (buffer != nullptr && *size >= needed) memcpy(buffer, text, needed);
  *size = static_cast<DWORD>(needed);
}

// Here *size is only read, and *needed is written only when nothing was copied, so a caller should
// set it beforehand to tell the cases apart. Five characters fit a *size of 6; with 5, *needed
// becomes 6. A null text gives 0, which sets it apart from an empty text without room, which gives
// 1.
void CopyBySizeProtocolB(const char *text, DWORD *needed, DWORD *size, char *buffer) {
  const size_t length = text != nullptr ? strlen(text) : 0;
  if (text != nullptr && buffer != nullptr && SizeOf(size) > length) {
    memcpy(buffer, text, length + 1);
    return;
  }
  if (needed != nullptr) *needed = text != nullptr ? static_cast<DWORD>(length + 1) : 0;
}

BOOL ServerSupportFunction(HCONN connection, DWORD code, void *buffer, DWORD *size, void *dataType) {
  HttpRequest *request = static_cast<HttpRequest *>(connection);
  if (request == nullptr || request->WorkingSet == nullptr) return FALSE;
  // TRUE here means only that the call was accepted, not that something was sent.
  if (request->Socket < 0 || request->MajorVersion != 1 || request->MinorVersion < 0) return TRUE;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  const int id = request->LogSocket;
  char name[kLongestCodeName + 1];
  GetHseRequestName(code, name);
  if (Traced()) {
    // The pointers are cut to their low 32 bits to match %08X, so on a 64-bit platform the trace
    // does not show whole addresses.
    DebugOutput("ServerSupportFunction[%d] (%d, %08X, %08X, %08X);\n", id, static_cast<int>(code),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(size)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(dataType)));
    DebugOutput("ServerSupportFunction[%d]: %s\n", id, name);
  }
  EXTENSION_CONTROL_BLOCK *ecb = request->ControlBlock;
  BOOL answer = TRUE;
  switch (code) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
      answer = SendRedirect(request, ecb, static_cast<const char *>(buffer), size, static_cast<const char *>(dataType));
      break;
    case HSE_REQ_SEND_RESPONSE_HEADER:
      answer = SendResponseHeader(request, ecb, static_cast<const char *>(buffer), size,
                                  static_cast<const char *>(dataType));
      break;
    case HSE_REQ_SEND_GENERIC_FILE:
    case HSE_REQ_SEND_GENERIC_FORM:
    case HSE_REQ_SEND_AS_FORM:
      answer = SendFileOrForm(request, ecb, code, buffer, size, static_cast<const char *>(dataType));
      break;
    case HSE_REQ_ISAPI_REGISTRATION:
      // A request that sent a page holds CS_NAMEDFORM, which comes after CS_LISTENER in
      // the lock order: reconfiguring now could deadlock.
      if (request->HoldsNamedFormLock) {
        DebugOutput("ServerSupportFunction[%d]: reconfiguration refused while a named form is held\n", id);
        answer = FALSE;
      } else {
        TnxKovaMappingHooks.ReconfigureInstance(request->WorkingSet);
      }
      break;
    case HSE_REQ_SEND_BUFFER_FORM:
      answer = SendBufferForm(request, buffer, size, static_cast<const char *>(dataType));
      break;
    default:
      ServeQuery(request, ecb, code, buffer, size, dataType);
      break;
  }
  if (Traced()) DebugOutput("ServerSupportFunction[%d]: %s#%d\n", id, kLabel, __LINE__);
  return answer;
}
