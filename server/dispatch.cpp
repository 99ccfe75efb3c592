// ProcessHttpRequest. A request is offered to the raw handlers (unrecognised methods),
// to every "OPTIONS *" extension, or to the one extension that serves its URL; no
// more than one status answer leaves for any request, and every request is cleaned
// up (temporary files, managed files, the named-form lock) whatever path it took.
#include "server/dispatch.h"


#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/isapi_callbacks.h"
#include "server/login_redirect.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/request_serialisation.h"
#include "server/response_writer.h"
#include "server/send_layer.h"
#include "server/server_hooks.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Takes one request from its control block to its clean-up. ProcessHttpRequest fills an
// EXTENSION_CONTROL_BLOCK, picks a held extension record, maps the URL to a path and enters the
// extension through CallExtension; unknown methods and "OPTIONS *" may go through several records,
// other requests make one pass. The request itself carries the state: StatusCode can keep a chosen
// extension from being called, and Extension owns the hold that CleanUp gives back. A request that
// no extension took goes on to the plain-file step or to SendHttpResponse, and CleanUp comes last
// on each path.
constexpr const char kLabel[] = "http";
// Counts the terminating zero: a translated path of 259 characters fits the first buffer, one of
// 260 makes TakePathTranslated ask for a block of 261 bytes.
constexpr size_t kPathSize = 260;
// Peers of older versions that forwarded a body not wholly in memory lose its rest.
constexpr uint32_t kFirstWholeBodyForwarder = 0x203000;

MemoryRoot *RootOf(HttpRequest *request) { return &request->WorkingSet->MemoryRoot; }

// Methods that an extension chosen by URL must opt into with KOVA_EXTENSION_HTTP11; without that
// flag ProcessHttpRequest answers 510 and does not call it.
bool IsExtendedMethod(int method) {
  return method == METHOD_OPTIONS || method == METHOD_MGET || method == METHOD_MPOST;
}

// Turns a missing variable into an empty string, so that strlen, strtoul and the "%s" of the
// traces get a valid pointer.
const char *VariableOrEmpty(HttpRequest *request, const char *name) {
  const char *value = GetServerVariableValue(request, name);
  return value != nullptr ? value : "";
}

// Gives back the hold that came with a record from NextFlagged, HoldCimomExtension or
// TnxKovaFindAndHoldIsapiForUrl. It enters CS_SERVER itself, and null is accepted.
void Drop(KOVAIsapiReference *record) {
  if (record == nullptr) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  DropIsapiReference(record);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

// The next record with flag after the first `offered` such records, held. The walk
// counts from the head each time, under CS_SERVER, so it never follows the link of a
// record that may have been removed meanwhile.
KOVAIsapiReference *NextFlagged(WorkingSet *ws, DWORD flag, int *offered, bool bindProxy) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  int seen = 0;
  KOVAIsapiReference *found = nullptr;
  for (KOVAIsapiReference *r = ws->Extensions; r != nullptr; r = r->Next) {
    if ((r->Flags & flag) == 0 || r->Removed) continue;
    // With *offered at 2, the first two matching records are passed over and the third is taken,
    // after which *offered is 3. Records without the flag and removed ones do not count.
    if (seen++ < *offered) continue;
    found = r;
    break;
  }
  if (found != nullptr) {
    ++*offered;
    // The hold is taken before CS_SERVER is left, so that the record cannot be dropped by another
    // thread between being found and being used. The caller owes one Drop.
    HoldIsapiReference(found);
    // ProcessHttpRequest turns a record without a procedure into a 404, so an "OPTIONS *" record
    // gets the generic proxy procedure here first. Raw handlers are asked for with bindProxy false
    // and stay as they are.
    if (bindProxy && found->HttpExtensionProc == nullptr) {
      LoadIsapiReference(ws, found, TnxKovaGenericProxyProcedure(), 0);
      if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest:Load isapi reference\n");
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return found;
}

// The extension that claims the namespace of a CIM-XML request ("CIMObject:" and its
// kin among the headers), held.
KOVAIsapiReference *HoldCimomExtension(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb) {
  std::vector<CimRequestHeader> headers;
  for (HeaderEntry *entry = request->Headers; entry != nullptr; entry = entry->Next) {
    // The vector only borrows the name and value pointers of the request's header list; entries
    // that lack either one are left out.
    if (entry->Name != nullptr && entry->Value != nullptr) headers.push_back({entry->Name, entry->Value});
  }
  bool proxyPath = false;
  KOVAIsapiReference *found =
      TnxKovaMapCIMOMHeadersToExtension(request->WorkingSet, headers.data(), headers.size(), true, &proxyPath);
  if (found != nullptr && proxyPath) {
    // Replaces the PATH_INFO that FillControlBlock put in, so this has to run after it. The copy
    // comes from the request's memory group.
    ecb->lpszPathInfo = DuplicatePoolString("/proxy/cimom", RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
  }
  return found;
}

// Must run after HandleSteRequest, so that the variables are read as they stand after the rewrite,
// and before the extension loop, which replaces some of the fields again.
void FillControlBlock(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb) {
  ecb->cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ecb->dwVersion = HSE_VERSION_1_0;
  ecb->ConnID = request;
  ecb->dwHttpStatusCode = 0;
  ecb->lpszLogData[0] = '\0';
  ecb->lpszMethod = const_cast<char *>(VariableOrEmpty(request, "REQUEST_METHOD"));
  ecb->lpszQueryString = const_cast<char *>(VariableOrEmpty(request, "QUERY_STRING"));
  ecb->lpszPathInfo = const_cast<char *>(VariableOrEmpty(request, "PATH_INFO"));
  ecb->lpszContentType = const_cast<char *>(VariableOrEmpty(request, "CONTENT_TYPE"));
  // For an unknown method the sizes come from the bytes received instead of CONTENT_LENGTH, and
  // the handler gets them as they lie in DataInBuffer.
  if (request->Method == METHOD_UNKNOWN) {
    ecb->cbTotalBytes = request->BytesReceived;
    ecb->cbAvailable = request->BytesReceived;
    ecb->lpbData = reinterpret_cast<unsigned char *>(request->DataInBuffer);
  } else {
    // A missing CONTENT_LENGTH reads as an empty string and gives 0. cbTotalBytes is what the
    // client announced and cbAvailable what is in memory, so the first may be the larger;
    // IsBadPost compares the two.
    ecb->cbTotalBytes = static_cast<DWORD>(strtoul(VariableOrEmpty(request, "CONTENT_LENGTH"), nullptr, 10));
    // LastReadCount can be zero or negative; without the test a negative count would turn into a
    // huge unsigned size.
    ecb->cbAvailable = request->LastReadCount > 0 ? static_cast<DWORD>(request->LastReadCount) : 0;
    ecb->lpbData = reinterpret_cast<unsigned char *>(request->Request);
  }
  ecb->lpszPathTranslated = static_cast<char *>(
      TnxKovaCallocMemory(RootOf(request), &request->MemoryGroup, 1, kPathSize, kLabel, __LINE__));
  ecb->GetServerVariable = GetServerVariable;
  ecb->WriteClient = WriteClient;
  ecb->ReadClient = ReadClient;
  ecb->ServerSupportFunction = DispatchServerSupportFunction;
}

// PATH_TRANSLATED into the control block (at least 260 bytes) and into ResponsePath.
void TakePathTranslated(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb) {
  const char *path = VariableOrEmpty(request, "PATH_TRANSLATED");
  size_t length = strlen(path);
  // A new block is needed for a path of 260 characters or more, and also when FillControlBlock got
  // no buffer. In the second case a path of 10 characters still gets the full 260 bytes.
  if (length >= kPathSize || ecb->lpszPathTranslated == nullptr) {
    char *larger = static_cast<char *>(
        TnxKovaCallocMemory(RootOf(request), &request->MemoryGroup, 1, length + 1 > kPathSize ? length + 1 : kPathSize,
                            kLabel, __LINE__));
    if (larger != nullptr) ecb->lpszPathTranslated = larger;
  }
  if (ecb->lpszPathTranslated != nullptr) memcpy(ecb->lpszPathTranslated, path, length + 1);
  SetPoolStringSized(&request->ResponsePath, path, kPathSize, RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
}

void HandleSteRequest(HttpRequest *request) {
  if (TnxKovaServerHooks.ValidateSsoSteRequest(request)) {
    TnxKovaServerHooks.RewriteSteRequest(request);
    TnxKovaServerHooks.GenerateSSOSTEUserToken(request);
    DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "STE request processed.\nMgmtServer=%s, UserName=%s, UserAccesslevel=%s.\n",
                  TnxKovaServerHooks.SteParameter(request, "ZR"), TnxKovaServerHooks.SteParameter(request, "UN"),
                  TnxKovaServerHooks.SteParameter(request, "UA"));
    if (DebugCategory(DEBUG_SSO_STE)) DebugOutput("STE request processed successfully.\n");
  } else {
    // The 403 is not sent here. It makes ProcessHttpRequest drop the extension it finds, and the
    // response step at the end sends it with an empty body.
    request->StatusCode = 403;
    request->ContentLength = 0;
    request->EmptyStatusBody = 1;
    if (DebugCategory(DEBUG_SSO_STE)) DebugOutput("SSOSTE: Invalid STE request. Returning 403.\n");
  }
}

// A POST whose body did not reach us whole: refused before the extension sees it.
bool IsBadPost(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb) {
  if (request->Method != METHOD_POST) return false;
  // With this option set every POST counts as bad, whatever its length.
  if (TnxKovaServerHooks.IsOptionEnabled(request->WorkingSet, "ForceBadPostFailure")) return true;
  uint32_t peer = request->PeerFlags;
  // The top bit is masked off and the rest compared as a number: 0x202FFF is below the limit and
  // refused, 0x203000 is not. Both the redirect flag and a body larger than the part in memory are
  // needed as well.
  if (ecb->cbTotalBytes > ecb->cbAvailable && (peer & PEER_FILE_REDIRECT) != 0 &&
      (peer & 0x7FFFFFFFu) < kFirstWholeBodyForwarder) {
    return true;
  }
  bool spooled = request->RequestLength > 0;
  // Applies only to a body with an announced length on an open socket: it is bad when spooling
  // reported an error or stored less than announced, such as 900 of 1000 bytes.
  return spooled && request->Socket >= 0 && (request->SpoolError != 0 || request->SpoolTotal < request->RequestLength);
}

int CallExtension(HttpRequest *request, KOVAIsapiReference *extension, EXTENSION_CONTROL_BLOCK *ecb) {
  int result = 0;
  bool allowed = TnxKovaServerHooks.RestrictAccess(request, &result);
  // The result set by RestrictAccess goes back unchanged, so a denial with
  // HSE_STATUS_AUTHORIZATION leads to the login redirect in ProcessHttpRequest.
  if (!allowed) return result;
  // One status page at most: the first check that matches answers.
  if (request->Error == HSE_STATUS_URL_TOO_LONG) {
    result = TnxKovaServerHooks.SendStatusPage(ecb, 413);
  } else if (request->FullUri != nullptr && strstr(request->FullUri, "..") != nullptr) {
    result = TnxKovaServerHooks.SendStatusPage(ecb, 403);
  } else if (result == 0 && IsBadPost(request, ecb)) {
    result = TnxKovaServerHooks.SendStatusPage(ecb, 500);
  }
  // A nonzero result, from the access check or from a status page, ends the request before it is
  // serialised, and the extension is not entered.
  if (result != 0) return result;
  // Paired with FinishSerialisedRequest in CleanUp, not with anything in this function; an early
  // return added below needs no release of its own.
  SerialiseRequest(request);
  // Read once, so that "Call" and "Return" lines stay in pairs even if the category is switched
  // while the extension runs.
  bool trace = DebugCategory(DEBUG_EXTENSIONCALL) != 0;
  if (trace) DebugOutput("Call    %9d:%04X '%s'\n", request->LogSocket, request->UserId & 0xFFFF, VariableOrEmpty(request, "PATH_INFO"));
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  result = static_cast<int>(extension->HttpExtensionProc(ecb));
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  if (trace) DebugOutput("Return  %9d:%04X '%s'\n", request->LogSocket, request->UserId & 0xFFFF, VariableOrEmpty(request, "PATH_INFO"));
  if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest[%d]: return %s\n", request->LogSocket, extension->Name);
  return result;
}

// Runs once per request, also for those that no extension took, so each step has to cope with
// nothing to do. keepConnection is true only when a raw handler answered
// HSE_STATUS_SUCCESS_AND_KEEP_CONN.
void CleanUp(HttpRequest *request, bool keepConnection) {
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  TnxKovaServerHooks.DeleteTempFiles(request);
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  TnxKovaServerHooks.CloseManagedFiles(request);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  // An extension may return with the named-form lock still held. The flag is cleared along with
  // the release, so the lock is left just once.
  if (request->HoldsNamedFormLock) {
    request->HoldsNamedFormLock = 0;
    OSEndCriticalSection(CS_NAMEDFORM, kLabel, __LINE__);
  }
  // Drops the hold taken when the extension was chosen. The loop sets Extension to null wherever
  // it drops a record itself, which keeps a hold from being given back twice.
  if (request->Extension != nullptr) {
    Drop(request->Extension);
    request->Extension = nullptr;
  }
  // The answer is out and cleaned up: requests of the same key need not wait for the
  // close and its drain.
  FinishSerialisedRequest(request);
  // No yield before the close: under load it only queued the thread behind every
  // runnable one while its memory stayed held.
  if (!keepConnection) CloseHTTP(&request->Socket);
}

}  // namespace

bool RequestForCIMOM(const char *url) {
  // Null counts as no match. "/cimom" matches, "/CIMOM/x" does not.
  bool cimom = url != nullptr && strcasecmp(url, "/CIMOM") == 0;
  if (DebugCategory(DEBUG_CIMOMSUPPORT)) {
    DebugOutput("RequestForCIMOM:  Checking for CIMOM request of %s (%d)\n", url != nullptr ? url : "", cimom ? 1 : 0);
  }
  return cimom;
}

// The result is empty when the first pool copies fail. It is a std::string, so it stays valid
// after the pool strings are freed.
std::string BuildLoginRedirection(HttpRequest *request) {
  MemoryRoot *root = RootOf(request);
  PoolGroup *group = &request->MemoryGroup;
  char *location = DuplicatePoolString("/tnxlogin.htm?RedirectUrl=", root, group, kLabel, __LINE__);
  char *uri = DuplicatePoolString(request->FullUri != nullptr ? request->FullUri : "", root, group, kLabel, __LINE__);
  if (location == nullptr || uri == nullptr) return "";
  FilterUrlCharacters(uri, URL_FILTER_PATH);
  AppendPoolString(&location, uri, root, group, kLabel, __LINE__);
  // The query string is carried along only for the GET methods; a redirect for another method
  // returns the user to the URL alone.
  if (request->Method == METHOD_GET || request->Method == METHOD_MGET) {
    AppendPoolString(&location, "&RedirectQueryString=", root, group, kLabel, __LINE__);
    std::string query = LoginRedirectQuery(uri, VariableOrEmpty(request, "QUERY_STRING"));
    AppendQueryValue(&location, query.c_str(), root, group, kLabel, __LINE__);
    if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest[%d]: login redirect '%s'\n", request->LogSocket, location);
  } else if (DebugCategory(DEBUG_ISAPI)) {
    DebugOutput("ProcessHttpRequest[%d]: warning POST redirect '%s'\n", request->LogSocket, location);
  }
  // Appending works through the address of location and may change the pointer, hence the new test
  // for null before it is read and freed.
  std::string out = location != nullptr ? location : "";
  TnxKovaFreeMemory(uri, kLabel, __LINE__);
  if (location != nullptr) TnxKovaFreeMemory(location, kLabel, __LINE__);
  return out;
}

int ProcessHttpRequest(HttpRequest *request) {
  WorkingSet *ws = request->WorkingSet;
  int method = request->Method;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  bool recognised = method == METHOD_GET || method == METHOD_POST || IsExtendedMethod(method);
  // An unknown method starts at 405, and that is the answer if no raw handler takes the request.
  request->StatusCode = recognised ? 200 : 405;
  request->StatusLineSent = 0;

  bool asterisk = false;
  bool optionsHandled = false;
  bool taken = false;      // an extension took the request (a raw handler: not with 1000)
  bool keepConnection = false;
  int result = 0;

  EXTENSION_CONTROL_BLOCK *ecb = nullptr;
  TnxKovaServerHooks.AllocateSsoSteParameters(request);
  ecb = static_cast<EXTENSION_CONTROL_BLOCK *>(
      TnxKovaCallocMemory(RootOf(request), &request->MemoryGroup, 1, sizeof(EXTENSION_CONTROL_BLOCK), kLabel, __LINE__));
  request->ControlBlock = ecb;
  // Without a control block no extension is tried, and the request goes straight to the answer
  // steps below.
  if (ecb != nullptr) {
    bool ste = TnxKovaServerHooks.IsSteRequest(request);
    if (ste) HandleSteRequest(request);
    FillControlBlock(request, ecb);
    bool urlParsed = request->Connection != nullptr && (request->Connection->Flags & CONNECTION_URL_PARSED) != 0;
    // An STE request is left out because HandleSteRequest has already dealt with its user token.
    if (urlParsed && !ste) TnxKovaServerHooks.UpdateUserToken(request);

    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    bool anyExtension = ws->Extensions != nullptr;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);

    int offered = 0;
    bool isOptionsStar = method == METHOD_OPTIONS && request->FullUri != nullptr && strcmp(request->FullUri, "*") == 0;
    // Only unknown methods and "OPTIONS *" come round again, until a raw handler takes the request
    // or NextFlagged finds no further record. Other requests leave at the break at the bottom.
    while (anyExtension) {
      KOVAIsapiReference *extension = nullptr;
      bool cimom = false;
      if (method == METHOD_UNKNOWN) {
        extension = NextFlagged(ws, KOVA_EXTENSION_RAW_HANDLER, &offered, false);
        if (extension == nullptr) break;
      } else if (isOptionsStar) {
        asterisk = true;
        if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest: OPTIONS * Request\n");
        extension = NextFlagged(ws, KOVA_EXTENSION_OPTIONS_STAR, &offered, true);
        if (extension == nullptr) break;
        optionsHandled = true;
      } else {
        // "/CIMOM" keeps its own path also when the URL, not the namespace, chose.
        cimom = RequestForCIMOM(request->FullUri);
        if (cimom) extension = HoldCimomExtension(request, ecb);
        // Reached for ordinary URLs, and for "/CIMOM" when no extension claimed the namespace in
        // the headers.
        if (extension == nullptr) {
          extension = TnxKovaFindAndHoldIsapiForUrl(ws, request->FullUri != nullptr ? request->FullUri : "");
        }
        if (extension != nullptr && IsExtendedMethod(method) && (extension->Flags & KOVA_EXTENSION_HTTP11) == 0) {
          Drop(extension);
          request->StatusCode = 510;
          request->ContentLength = 0;
          if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest: 510 - Not Extended\n");
          break;
        }
        // Set even when no extension serves the URL, so OPTIONS for a plain file is not turned
        // into a 510 below.
        if (method == METHOD_OPTIONS) optionsHandled = true;
      }

      if (extension != nullptr) {
        if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest[%d]: extension '%s'\n", request->LogSocket, extension->Name);
        TnxKovaServerHooks.SelectRequestLanguage(request, extension);
        if (cimom) {
          std::string path = std::string(extension->UrlBase) + "/CIMOM";
          // The variable is written first because TakePathTranslated reads it back, just as it
          // does after MapUrlToPath in the other branch.
          TnxKovaPutServerVariable(request, "PATH_TRANSLATED", nullptr, path.c_str(), 1);
          if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest[%d]: path translated '%s'\n", request->LogSocket, path.c_str());
        } else {
          TnxKovaServerHooks.MapUrlToPath(request, extension);
        }
        TakePathTranslated(request, ecb);
        if (extension->HttpExtensionProc == nullptr) {
          request->StatusCode = 404;
          request->ContentLength = 0;
          Drop(extension);
          extension = nullptr;
        } else if (request->StatusCode != 200 && method != METHOD_UNKNOWN) {
          Drop(extension);
          extension = nullptr;
          request->ContentLength = 0;
        }
      }

      if (extension != nullptr) {
        // From here the request owns the hold, and CleanUp gives it back unless the loop clears
        // the field first.
        request->Extension = extension;
        result = CallExtension(request, extension, ecb);
        // Stored before the redirect overwrites result, so Error keeps the extension's own answer.
        request->Error = result;
        if (result == HSE_STATUS_AUTHORIZATION) {
          std::string location = BuildLoginRedirection(request);
          DWORD size = 0;
          result = DispatchServerSupportFunction(request, HSE_REQ_SEND_URL_REDIRECT_RESP,
                                                 const_cast<char *>(location.c_str()), &size, nullptr);
        }
        if (method == METHOD_UNKNOWN) {
          if (result != HSE_STATUS_NOT_HANDLED) {
            taken = true;
            if (result == HSE_STATUS_SUCCESS_AND_KEEP_CONN) {
              request->KeepAlive = 1;
              keepConnection = true;
            }
            break;
          }
          // This handler declined, so its record is let go and the next one is asked. With
          // Extension null and taken false, the 405 can still be sent if all decline.
          request->Extension = nullptr;
          Drop(extension);
          continue;
        }
        if (asterisk) {
          // Forgotten, so that no file is sent for it.
          request->Extension = nullptr;
          Drop(extension);
          continue;
        }
        taken = true;
      }
      if (method == METHOD_UNKNOWN || asterisk) continue;
      break;
    }
  }

  int answer = 0;
  if (!asterisk && !taken && request->Extension == nullptr) {
    // ProcessHttpFile is tried only while the status is still 200; errors such as 404 or 510 go
    // directly to SendHttpResponse. A zero from the file step also leads there.
    if (request->StatusCode == 200) answer = TnxKovaServerHooks.ProcessHttpFile(request);
    // OPTIONS gets its one answer below.
    if (answer == 0 && method != METHOD_OPTIONS) answer = SendHttpResponse(request);
  }
  if (method == METHOD_OPTIONS) {
    if (!optionsHandled) {
      request->StatusCode = 510;
      request->ContentLength = 0;
      if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpRequest:OPTIONS Method-Not Extended Error\n");
    }
    // One answer per request: a handler that answered itself, or the login redirect,
    // was it.
    if ((request->RequestFlags & 0x4) == 0 && request->StatusLineSent == 0) answer = SendHttpResponse(request);
  }
  CleanUp(request, keepConnection);
  return answer;
}
