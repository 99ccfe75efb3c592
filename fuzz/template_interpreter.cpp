// The template interpreter over any template: a small user table, a tag stack, a
// language and form data come with it. Besides the sanitizers' findings, a page that
// shows the bytes of the file outside the extension's directory is a finding.
//   byte 0: bit 0 a request language (GER), bit 1 POST (else GET)
//   up to the first NUL: the form data; the rest: the template.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "pages/pages.h"
#include "pages/template_interpreter.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

namespace {

// '<' cannot come from a form value (escaped) nor from a tag's argument, so only the
// page's own text or the file itself can put this into the output.
const char kSecret[] = "S<1>E<2>C<3>R<4>E<5>T<6>";

// The page's text without its tags: what it can show by itself.
std::string WithoutTags(const std::string &page) {
  std::string out;
  for (size_t i = 0; i < page.size();) {
    // A tag runs from "<!" to a '>' with no '<' or line end before it. "a<!.Arg>b" gives "ab"; in
    // "<!x<!y>" the first opening meets another '<', so it is copied as text and the result is
    // "<!x".
    if (page.compare(i, 2, "<!") == 0) {
      size_t end = page.find_first_of("<>\r\n", i + 2);
      if (end != std::string::npos && page[end] == '>') {
        i = end + 1;
        continue;
      }
    }
    out += page[i++];
  }
  return out;
}

// Shows the FormValue the request holds at the time of the call; a null value prints as "()".
int PrintsArgument(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  const char *value = static_cast<HttpRequest *>(ecb->ConnID)->FormValue;
  print(ecb, "(%s)", value != nullptr ? value : "");
  return 1;
}
// The printed text is itself a tag that names this table's own entry, which tests how output that
// looks like a tag is treated. The comma operator drops the printer's result and returns 0, where
// PrintsArgument returns 1.
int PrintsTag(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "%s", "<!.Again>"), 0; }

// The pair of null pointers marks the end of the table. The names stand without the dot that the
// tags carry, as in "<!.Arg=x>".
const TagTableEntry kTable[] = {{"Arg", PrintsArgument}, {"Again", PrintsTag}, {nullptr, nullptr}};

// Lives for the whole process, since ws points to parameters and every request points to
// extension.
struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  KOVAIsapiReference extension{};
  std::string top, ext;
};

// Mode "wb" empties an existing file first, so nothing of a longer earlier template is left behind
// a shorter one.
void WriteText(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

Instance &TheInstance() {
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-template-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    in->top = dir;
    in->ext = in->top + "/ext";
    mkdir(in->ext.c_str(), 0700);
    mkdir((in->top + "/cache").c_str(), 0700);
    mkdir((in->top + "/homepage").c_str(), 0700);
    mkdir((in->top + "/homepage/GER").c_str(), 0700);
    // The secret lies one level above ext, the directory given as the extension's UrlBase.
    WriteText(in->top + "/secret.frm", kSecret);
    WriteText(in->ext + "/inc.frm", "included <!.Arg=x>");
    // Has the base name of the page written on each run, and lies in a directory named after the
    // language that bit 0 selects.
    WriteText(in->top + "/homepage/GER/page.fmg", "<!=T>uebersetzt<!/T><!=U>mit <!.Arg><!/U>");
    // A name inside ext that leads outside it: a check of the path's text alone, looking for "..",
    // would not notice.
    symlink((in->top + "/secret.frm").c_str(), (in->ext + "/link.frm").c_str());
    OSInitializeCriticalSections("fuzz", __LINE__);
    // The assignment replaces the whole hook table, so it comes before InstallPageHooks; the other
    // way round it would undo any entry set there.
    TnxKovaServerHooks = kDefaultServerHooks;
    InstallPageHooks();
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    WorkingSet *ws = in->ws;
    ws->ClientCache = DuplicatePoolString((in->top + "/cache").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", in->top.c_str());
    ws->Parameters = &in->parameters;
    ws->Port = 2301;
    TnxKovaInitIsapiReference(&in->extension);
    in->extension.Name[0] = '/';
    snprintf(in->extension.UrlBase, sizeof in->extension.UrlBase, "%s", in->ext.c_str());
    return in;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Instance &in = TheInstance();
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  // Without a NUL there is no form data and all the bytes are template. With one, the bytes 02,
  // "a=1", 00, "T" make a POST of "a=1" to the template "T".
  std::string form = nul == std::string::npos ? "" : rest.substr(0, nul);
  const std::string page = nul == std::string::npos ? rest : rest.substr(nul + 1);
  WriteText(in.ext + "/page.frm", page);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  HttpRequest *request = kovatest::NewBareRequest(in.ws, pair[0], "127.0.0.1", "fuzz");
  request->MajorVersion = 1;
  request->StatusCode = 200;
  request->Extension = &in.extension;
  // The control block lives on this stack frame and the request points to it, so the request has
  // to be released before the function returns.
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = request;
  ecb.ServerSupportFunction = TnxKovaServerHooks.ServerSupportFunction;
  const bool post = (data[0] & 0x2) != 0;
  ecb.lpszMethod = const_cast<char *>(post ? "POST" : "GET");
  // A GET carries the form in the query string and a POST in the body. lpbData is set either way,
  // but cbAvailable is 0 for a GET. Both pointers lead into form, which must stay unchanged until
  // the request is done.
  ecb.lpszQueryString = const_cast<char *>(post ? "" : form.c_str());
  ecb.lpbData = reinterpret_cast<unsigned char *>(form.data());
  ecb.cbAvailable = static_cast<DWORD>(post ? form.size() : 0);
  request->ControlBlock = &ecb;
  if (data[0] & 0x1) request->Language = DuplicatePoolString("GER", &in.ws->MemoryRoot, &request->MemoryGroup, "fuzz", __LINE__);
  // The value itself holds a tag, so a template that reaches this entry brings in a tag it does
  // not spell out.
  TnxKovaMappingHooks.AddFormTag(request, "Stack", "<!.Arg=from stack>");

  char path[260];
  // The request names page.htm, while the template of this run was written beside it as page.frm.
  snprintf(path, sizeof path, "%s/page.htm", in.ext.c_str());
  TnxKovaServerHooks.ProcessHtmlForm(&ecb, HSE_REQ_SEND_GENERIC_FORM, 1, path, const_cast<TagTableEntry *>(kTable));
  // The page is checked in the file named by ResponsePath, not on the socket; with no path there
  // is nothing to check.
  if (request->ResponsePath != nullptr && request->ResponsePath[0] != '\0') {
    FILE *f = fopen(request->ResponsePath, "rb");
    if (f != nullptr) {
      std::string out;
      char piece[4096];
      size_t n;
      while ((n = fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, n);
      fclose(f);
      // A template that spells the secret in its own text is no finding. Tags are removed before
      // that search because a page can split the secret with one: "S<1><!.X>E<2>" and so on holds
      // it only once the tag is gone.
      if (out.find(kSecret) != std::string::npos && WithoutTags(page).find(kSecret) == std::string::npos) {
        fprintf(stderr, "a page showed the file outside the extension's directory\n");
        abort();
      }
    }
  }
  // Comes after the output has been read, as the file at ResponsePath may be among those deleted.
  TnxKovaServerHooks.DeleteTempFiles(request);
  // CS_FORM is given up before CS_SERVER is taken below; the two are not held together here.
  OSCriticalSection(CS_FORM, "fuzz", __LINE__);
  TnxKovaServerHooks.CloseManagedFiles(request);
  OSEndCriticalSection(CS_FORM, "fuzz", __LINE__);
  close(pair[0]);
  close(pair[1]);
  // The descriptor is already closed and its number may be reused, so the request must not carry
  // it into ReleaseRequest.
  request->Socket = -1;
  OSCriticalSection(CS_SERVER, "fuzz", __LINE__);
  ReleaseRequest(request);
  OSEndCriticalSection(CS_SERVER, "fuzz", __LINE__);
  return 0;
}
