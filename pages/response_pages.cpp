// Senders of the server's own pages. Every one of them ends in the built-in response
// page, so the answer carries the user, the request and the server's addresses and is
// translated like the server's other pages.
#include "pages/response_pages.h"

#include <cstring>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/response_text.h"
#include "server/response_writer.h"
#include "server/working_set.h"

// Sends short server answers through one chain: a canned sender sets the status and log line, the
// response-page sender obtains the built-in template for the message, and the form-page sender
// hands the text to the server's support function. The request behind the control block's ConnID
// carries the status and message along the way. The status must therefore be set before the chain
// is entered.
const char kBadPostMessage[] =
    "<p><center><b><!=Post>HTTP POST Error<!/Post></b></center><p><!=PostExplanation> The request received cannot "
    "be successfully completed, due to the version of the agent acting as the request proxy.  For the operation to "
    "be successful a newer version of the agent must be installed.<!/PostExplanation>";
const char kForbiddenMessage[] =
    "<p><center><b><!=RequestError>HTTP Request Error<!/RequestError></b></center><p><!=ForbiddenExplanation> The "
    "request received cannot be successfully completed. Requests are not allowed to access parent directories. "
    "Remove any parent directory references (denoted by '..') and try the request again.<!/ForbiddenExplanation>";
const char kTooLongMessage[] =
    "<p><center><b><!=RequestError>HTTP Request Error<!/RequestError></b></center><p><!=TooLongExplanation> The "
    "request received cannot be successfully completed. One of the component elements of the request is too long "
    "and has exceeded an internal limit.<!/TooLongExplanation>";

namespace {

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

int SendCanned(EXTENSION_CONTROL_BLOCK *ecb, DWORD status, const char *logFormat, const char *message) {
  HttpRequest *request = RequestOf(ecb);
  // Without a request nothing is sent, yet the result is still 1, so callers cannot read it as
  // proof of delivery.
  if (request == nullptr) return 1;
  ecb->dwHttpStatusCode = status;
  if (DebugCategory(DEBUG_ISAPI | DEBUG_BASIC)) DebugOutput(logFormat, request->LogSocket);
  // The message pointer stays valid for the whole response, because the callers here pass constant
  // arrays of static lifetime.
  TnxKovaSendResponsePage(ecb, nullptr, message);
  return 1;
}

}  // namespace

BOOL TnxKovaSendFormPage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *pageText) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || pageText == nullptr) return FALSE;
  // 0 and 200 leave the request's own status and message untouched.
  if (ecb->dwHttpStatusCode != 0 && ecb->dwHttpStatusCode != 200) {
    request->StatusCode = static_cast<int32_t>(ecb->dwHttpStatusCode);
    // A status page is always the built-in page, which the writer puts in place of
    // any other text: such a text ("ACCESS DENIED") is shown as the page's message.
    if (strcmp(pageText, kResponsePageTemplate) != 0) {
      // The text is duplicated with the request's memory group, so the message does not depend on
      // the caller's buffer.
      request->ResponseText = DuplicatePoolString(pageText, &request->WorkingSet->MemoryRoot, &request->MemoryGroup,
                                                  "http", __LINE__);
    }
  }
  // The length excludes the terminating NUL and is passed by address, as the support call takes
  // it.
  DWORD length = static_cast<DWORD>(strlen(pageText));
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_BUFFER_FORM, userTable, &length,
                                    const_cast<char *>(pageText));
}

BOOL TnxKovaSendResponsePage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *message) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr) return FALSE;
  // A null message is passed on to the template lookup; a status of 404 in the control block still
  // reaches the request through TnxKovaSendFormPage.
  return TnxKovaSendFormPage(ecb, userTable, GetResponsePageTemplate(request, message));
}

int TnxKovaSendBadPostResponse(EXTENSION_CONTROL_BLOCK *ecb) {
  return SendCanned(ecb, 500, "TnxKovaSendBadPostResponse[%d]: post error\n", kBadPostMessage);
}

int TnxKovaSendForbidden(EXTENSION_CONTROL_BLOCK *ecb) {
  return SendCanned(ecb, 403, "TnxKovaSendForbidden[%d]: forbidden error\n", kForbiddenMessage);
}

int TnxKovaSendTooLong(EXTENSION_CONTROL_BLOCK *ecb) {
  return SendCanned(ecb, 413, "TnxKovaSendTooLong[%d]: too long error\n", kTooLongMessage);
}
