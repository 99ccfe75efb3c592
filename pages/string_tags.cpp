// String tags: one value of the instance or the request each, or the tag's help
// paragraph for the stamp -1. Texts that CS_SERVER guards are copied under it and
// printed after.
#include "pages/string_tags.h"

#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "foundation/text_escape.h"
#include "server/http_request.h"
#include "server/response_text.h"
#include "server/working_set.h"

#ifndef KOVA_COPYRIGHT_NOTICE
#define KOVA_COPYRIGHT_NOTICE "Copyright TnxKOVA"
#endif

const char kCopyrightNotice[] = KOVA_COPYRIGHT_NOTICE;

namespace {

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// The tag's argument: the text after '=' of the tag that runs, or NULL.
const char *Argument(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  return request != nullptr ? request->FormValue : nullptr;
}

void PrintOptionHelp(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *tag, const char *const *options) {
  print(ecb, "</pre>&lt;!.%s=[options]&gt; where [options] are;\r\n<ul>\r\n", tag);
  for (const char *const *option = options; *option != nullptr; ++option) print(ecb, "<li>%s\r\n", *option);
  print(ecb, "%s", "</ul>\r\n<pre>");
}

std::string Copied(const char *text) { return text != nullptr ? text : ""; }

constexpr const char *kWorkingSetOptions[] = {"Proxy", "WBEMPort", "HTTPServerVersion", "ConfigurationBase",
                                              "ExtensionBase", "DefaultLanguage", nullptr};
constexpr const char *kHttpRequestOptions[] = {"UserId", "UserGroup", "Url", "StatusCode",
                                               "StatusPhrase", "Response", nullptr};

}  // namespace

int StringSystemName(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    print(ecb, "%s", "</pre> Returns the system name.<pre>");
    return 1;
  }
  OSCriticalSection(CS_SERVER, "file", __LINE__);
  std::string name(request->WorkingSet->SystemName, strnlen(request->WorkingSet->SystemName, sizeof request->WorkingSet->SystemName));
  OSEndCriticalSection(CS_SERVER, "file", __LINE__);
  print(ecb, "%s", name.c_str());
  return 1;
}

int StringCopyrightNotice(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  if (print != nullptr) print(ecb, "%s", kCopyrightNotice);
  return 1;
}

int StringWorkingSet(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  const char *option = stamp == -1 ? nullptr : Argument(ecb);
  if (option == nullptr) {
    PrintOptionHelp(ecb, print, "StringWorkingSet", kWorkingSetOptions);
    return 1;
  }
  WorkingSet *ws = request->WorkingSet;
  std::string text;
  bool found = true;
  OSCriticalSection(CS_SERVER, "file", __LINE__);
  if (strcmp(option, "Proxy") == 0) {
    text = Copied(ws->ClientProxy);
  } else if (strcmp(option, "WBEMPort") == 0) {
    text = std::to_string(ws->WBEMPort);
  } else if (strcmp(option, "HTTPServerVersion") == 0) {
    text = std::to_string(ws->MajorVersion) + "." + std::to_string(ws->MinorVersion) + "." +
           std::to_string(ws->BuildVersion) + (ws->FinalRelease == 0 ? " (Pre-Release)" : "");
  } else if (strcmp(option, "ConfigurationBase") == 0) {
    if (ws->Parameters != nullptr) text.assign(ws->Parameters->WBEMDirectory, strnlen(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory));
  } else if (strcmp(option, "ExtensionBase") == 0) {
    if (ws->Parameters != nullptr) text.assign(ws->Parameters->ExtensionBase, strnlen(ws->Parameters->ExtensionBase, sizeof ws->Parameters->ExtensionBase));
  } else if (strcmp(option, "DefaultLanguage") == 0) {
    text = Copied(ws->DefaultLanguage);
  } else {
    found = false;
  }
  OSEndCriticalSection(CS_SERVER, "file", __LINE__);
  if (found && !text.empty()) print(ecb, "%s", text.c_str());
  return 1;
}

int StringHttpRequest(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  const char *option = stamp == -1 ? nullptr : Argument(ecb);
  if (option == nullptr) {
    PrintOptionHelp(ecb, print, "StringHttpRequest", kHttpRequestOptions);
    return 1;
  }
  if (strcmp(option, "UserId") == 0) {
    print(ecb, "%04X", request->UserId);
  } else if (strcmp(option, "UserGroup") == 0) {
    print(ecb, "%s", std::string(request->UserGroup, strnlen(request->UserGroup, sizeof request->UserGroup)).c_str());
  } else if (strcmp(option, "Url") == 0) {
    // The URL came from the client: escaped, so that the page read again finds no tag
    // and the browser no markup in it.
    print(ecb, "%s", EscapeHtmlText(request->FullUri != nullptr ? request->FullUri : "").c_str());
  } else if (strcmp(option, "StatusCode") == 0) {
    print(ecb, "%3d", request->StatusCode);
  } else if (strcmp(option, "StatusPhrase") == 0) {
    char phrase[kStatusTextSize];
    print(ecb, "%s", GetHttpStatusText(request->StatusCode, phrase));
  } else if (strcmp(option, "Response") == 0) {
    if (request->ResponseText != nullptr) print(ecb, "%s", request->ResponseText);
  }
  return 1;
}
