// The request reader: parses the request line and headers into the request record and
// its server variables, spools a POST body, and hands the request to the dispatcher.
#include "server/request_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/active_request_copies.h"
#include "server/connection_limits.h"
#include "server/header_table.h"
#include "server/http_request.h"
#include "server/line_reader.h"
#include "server/listener.h"
#include "server/pool_strings.h"
#include "server/send_layer.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Turns the bytes of a connection into a filled request record and passes it to the dispatcher.
// TnxKovaParseHttp fetches line after line: the first non-empty one goes to ParseHttpMethod, later
// ones to ParseHttpHeader, and the empty line behind them ends the head, after which
// CacheHttpContent spools a declared body. The method has to be known before the headers, since
// several of them are handled differently for body and query methods. The server variable table
// has to exist before both, or their entries are dropped. A refused header closes the socket, and
// the loop stops when it sees that.
constexpr const char kLabel[] = "http";

// The order matters: a lookup takes the first entry that begins with the name asked for, so
// "SERVER_P" would find SERVER_PORT before SERVER_PROTOCOL.
constexpr const char *kServerVariableNames[kServerVariableCount] = {
    "ALL_HTTP",        "AUTH_TYPE",   "CONTENT_LENGTH",  "CONTENT_TYPE",    "GATEWAY_INTERFACE",
    "HTTP_ACCEPT",     "HTTP_AUTHORIZATION", "LOGON_USER", "PATH_INFO",     "PATH_TRANSLATED",
    "QUERY_STRING",    "REMOTE_ADDR", "REMOTE_HOST",     "REMOTE_USER",     "REQUEST_METHOD",
    "SCRIPT_NAME",     "SERVER_NAME", "SERVER_PORT",     "SERVER_PROTOCOL", "SERVER_SOFTWARE",
    "URL",             "USER_AGENT",  "HTTP_COOKIE",     "HTTP_REFERER",
};

struct MethodName {
  const char *Text;  // with its blank
  int32_t Method;
};
// The blank is part of the match, so "GETX /" is no GET. ParseHttpMethod also relies on it when it
// takes one off the length to get the bare name.
constexpr MethodName kMethods[] = {
    {"GET ", METHOD_GET},         {"POST ", METHOD_POST},   {"HEAD ", METHOD_HEAD},   {"PUT ", METHOD_PUT},
    {"OPTIONS ", METHOD_OPTIONS}, {"M-GET ", METHOD_MGET},  {"M-POST ", METHOD_MPOST},
};

enum HeaderKind {
  H_CONTENT_LENGTH,
  H_COOKIE,
  H_AUTHORIZATION,
  H_CONTENT_TYPE,
  H_IF_MODIFIED_SINCE,
  H_CONNECTION,
  H_WBEM_USER,
  H_WBEM_ACCOUNT,
  H_WBEM_FLAGS,
  H_SERVER_VERSION,
  H_USER_AGENT,
  H_FILE_REDIRECT,
  H_ORIGINAL_PROTOCOL,
};
struct HeaderName {
  const char *Text;
  HeaderKind Kind;
};
// The value is taken from right behind the matched text. "Authorization: Basic" therefore also
// selects the scheme: a line with another scheme matches nothing here and leaves Credentials
// unset.
constexpr HeaderName kHeaders[] = {
    {"Content-length:", H_CONTENT_LENGTH},
    {"Cookie:", H_COOKIE},
    {"Authorization: Basic", H_AUTHORIZATION},
    {"Content-type:", H_CONTENT_TYPE},
    {"If-Modified-Since:", H_IF_MODIFIED_SINCE},
    {"Connection:", H_CONNECTION},
    {"Tarnex-WBEM-UserName:", H_WBEM_USER},
    {"Tarnex-WBEM-AccountName:", H_WBEM_ACCOUNT},
    {"Tarnex-WBEM-Flags:", H_WBEM_FLAGS},
    {"Tarnex-HTTPServerVersion:", H_SERVER_VERSION},
    {"User-Agent:", H_USER_AGENT},
    {"File-Redirect:", H_FILE_REDIRECT},
    {"Tarnex-Original-Protocol:", H_ORIGINAL_PROTOCOL},
};

constexpr size_t kWbemNameLength = 32;

// Needs a request with a working set. TnxKovaParseHttp checks that once; the helpers below rely on
// it.
MemoryRoot *RootOf(HttpRequest *request) { return &request->WorkingSet->MemoryRoot; }

bool IsBodyMethod(int32_t method) { return method == METHOD_POST || method == METHOD_MPOST; }
bool IsQueryMethod(int32_t method) { return method == METHOD_GET || method == METHOD_MGET; }

uint32_t BodyLimit(const HttpRequest *request) {
  return TnxKovaConnectionLimits(request->WorkingSet).MaxRequestBody;
}

// A Content-length value: digits after blanks (blanks may follow), at most limit.
// -1 for anything else.
int64_t ParseContentLength(const char *text, uint32_t limit) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  // Requiring a digit first refuses an empty value and any sign, such as "+5" or "-5".
  if (*p < '0' || *p > '9') return -1;
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Checked after every digit, so the value cannot overflow however long the run is. With a
    // limit of 100, "1000" goes 1, 10, 100, 1000 and fails at the last digit.
    if (value > static_cast<int64_t>(limit)) return -1;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? value : -1;
}

// The value given by an earlier Content-length line of this request, or -2 when there
// is none. The newest line, already in Headers, is the last entry and is skipped.
int64_t EarlierContentLength(HttpRequest *request, uint32_t limit) {
  // -2 means no earlier line, which must stay distinct from the -1 of a malformed value.
  int64_t found = -2;
  // Stopping at the entry without a successor is what skips the newest line, so the table has to
  // be in order of arrival.
  for (HeaderEntry *e = request->Headers; e != nullptr && e->Next != nullptr; e = e->Next) {
    if (e->Name != nullptr && AsciiEqualNoCase(e->Name, "Content-length") && e->Value != nullptr) {
      found = ParseContentLength(e->Value, limit);
    }
  }
  return found;
}

// Refuses a request: the connection is closed, so nothing is spooled or processed.
void RefuseRequest(HttpRequest *request, const char *why) {
  DebugOutput("ParseHttpHeader[%d]: %s, closing\n", request->LogSocket, why);
  CloseHTTP(&request->Socket);
}

// Copies at most maxLength characters into the request's memory group. When the copy fails, the
// field keeps what it had.
void CopyValue(char **field, const char *value, size_t maxLength, HttpRequest *request) {
  size_t length = strnlen(value, maxLength);
  char *copy = DuplicatePoolBytes(value, length, RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
  if (copy != nullptr) *field = copy;
}

}  // namespace

ServerVariable *NewServerVariableTable(HttpRequest *request) {
  // The extra zeroed entry has a null Name, which ends the walks in TnxKovaPutServerVariable and
  // GetServerVariableValue.
  auto *table = TnxKovaCallocArray<ServerVariable>(RootOf(request), &request->MemoryGroup, kServerVariableCount + 1,
                                                   kLabel, __LINE__);
  if (table == nullptr) return nullptr;
  for (int i = 0; i < kServerVariableCount; ++i) table[i].Name = kServerVariableNames[i];
  return table;
}

// Sets a variable, or with `replace` 0 adds the text on a new line behind the value already there.
// Returns the stored block, which a later call for the same variable may free. `text` must not
// point into the old value, because that block can be released before the text is copied.
char *TnxKovaPutServerVariable(HttpRequest *request, const char *name, const char *prefix, const char *text,
                               int replace) {
  if (request == nullptr || request->ServerVariables == nullptr || name == nullptr || text == nullptr) return nullptr;
  ServerVariable *pair = nullptr;
  for (ServerVariable *v = request->ServerVariables; v->Name != nullptr; ++v) {
    if (AsciiStartsWithNoCase(v->Name, name)) {
      pair = v;
      break;
    }
  }
  if (pair == nullptr) return nullptr;
  // An unchanged value also returns null, so null does not by itself mean that the variable is
  // unset.
  if (replace && pair->Value != nullptr && strcmp(pair->Value, text) == 0) return nullptr;

  const size_t oldLength = (!replace && pair->Value != nullptr) ? strlen(pair->Value) : 0;
  const size_t prefixLength = prefix != nullptr ? strlen(prefix) : 0;
  const size_t textLength = strlen(text);
  // Appending a text of 3 characters with prefix "HTTP_" to a value of 4 takes 4 + 1 for the
  // newline + 5 + 3 + 1 for the NUL = 14. The second half of the condition gives an existing empty
  // value its newline as well.
  const size_t total = oldLength + (oldLength != 0 || (!replace && pair->Value != nullptr) ? 1 : 0) +
                       prefixLength + textLength + 1;
  // Appends (one per header line for ALL_HTTP) grow the block by doubling and fill it in
  // place, so a head of many lines costs linear time instead of a copy per line.
  const bool append = !replace && pair->Value != nullptr;
  const bool inPlace = append && pair->Room >= total;
  char *value = pair->Value;
  if (!inPlace) {
    // A replaced value gets just the bytes it needs, so the first append after it moves to a new
    // block. An append that needs 14 bytes gets 28.
    const size_t room = replace ? total : total * 2;
    value = static_cast<char *>(TnxKovaCallocMemory(RootOf(request), &request->MemoryGroup, 1, room, kLabel,
                                                    __LINE__));
    if (value == nullptr) return nullptr;
    if (append) memcpy(value, pair->Value, oldLength);
    // Freed only after the old text has been carried over into the new block.
    if (pair->Value != nullptr) TnxKovaFreeMemory(pair->Value, kLabel, __LINE__);
    pair->Room = room;
  }
  char *out = value;
  if (append) {
    out += oldLength;
    *out++ = '\n';
  }
  if (prefixLength != 0) {
    memcpy(out, prefix, prefixLength);
    out += prefixLength;
  }
  char *converted = out;
  memcpy(out, text, textLength);
  out[textLength] = '\0';
  // Only the header name is rewritten, up to the first colon: "Accept-Language: en" is stored as
  // "HTTP_ACCEPT_LANGUAGE: en". The value behind the colon keeps its case and dashes.
  if (prefix != nullptr && strcmp(prefix, "HTTP_") == 0) {
    char *colon = strchr(converted, ':');
    if (colon != nullptr) {
      for (char *c = converted; c < colon; ++c) *c = (*c == '-') ? '_' : AsciiUpper(*c);
    }
  }
  pair->Value = value;
  return value;
}

// Gives an empty string, never null, for an unknown or unset variable, so callers can use the
// result as text directly.
const char *GetServerVariableValue(HttpRequest *request, const char *name) {
  if (request == nullptr || request->ServerVariables == nullptr || name == nullptr) return "";
  for (ServerVariable *v = request->ServerVariables; v->Name != nullptr; ++v) {
    if (AsciiStartsWithNoCase(v->Name, name)) return v->Value != nullptr ? v->Value : "";
  }
  return "";
}

// Decodes whole groups of four and returns the byte count, or -1. `output` may be the same memory
// as `text`: each group is read before it is written and yields at most three bytes, so writing
// never overtakes reading. `output` needs three bytes per group and one for the NUL.
int DecodeBase64(char *text, char *output, int length) {
  if (text == nullptr || output == nullptr || length < 0) return -1;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' ends up here and adds zero bits; any other character outside the alphabet does the same
    // and is not reported.
    return 0;
  };
  // One to three characters left over behind the last full group are ignored.
  const int groups = length / 4;
  int written = 0;
  for (int g = 0; g < groups; ++g) {
    const char *in = text + g * 4;
    const char c0 = in[0], c1 = in[1], c2 = in[2], c3 = in[3];
    // Padding can stand only in the last two places. The groups decoded so far stay in the output,
    // terminated.
    if (c0 == '=' || c1 == '=') {
      output[written] = '\0';
      return -1;
    }
    const int bits = (value(c0) << 18) | (value(c1) << 12) | (value(c2) << 6) | value(c3);
    // "TWE=" has one padding character and gives the two bytes "Ma". Three bytes are still written
    // below, but the count grows by only two, so the next write or the NUL covers the third.
    const int padding = (c2 == '=') ? 2 : (c3 == '=') ? 1 : 0;
    output[written] = static_cast<char>((bits >> 16) & 0xFF);
    output[written + 1] = static_cast<char>((bits >> 8) & 0xFF);
    output[written + 2] = static_cast<char>(bits & 0xFF);
    written += 3 - padding;
    if (padding != 0) break;
  }
  output[written] = '\0';
  return written;
}

// Brings a date to the form "Sun, 06 Nov 1994 08:49:37 GMT". Whatever it does not recognise is
// copied as it came, cut to outSize.
void NormalizeIfModifiedSince(const char *value, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return;
  out[0] = '\0';
  if (value == nullptr) return;
  const size_t length = strlen(value);
  auto keep = [&] { snprintf(out, outSize, "%s", value); };
  // 24 characters is the whole asctime form, so only shorter values are too short.
  if (length < 24 || length >= 200 || value[3] == ',') return keep();

  if (value[3] == ' ') {
    if (value[13] != ':' || value[16] != ':') return keep();
    // The asctime form pads a one-digit day with a blank, so "Sun Nov  6 08:49:37 1994" needs its
    // blank turned into a 0 to give "06".
    char day[3] = {value[8] == ' ' ? '0' : value[8], value[9], '\0'};
    snprintf(out, outSize, "%3.3s, %2.2s %3.3s %4.4s %8.8s GMT%.200s", value, day, value + 4, value + 20,
             value + 11, value + 24);
    return;
  }

  const char *comma = strchr(value, ',');
  if (comma == nullptr) return keep();
  char moved[256];
  // Shortens the weekday to three letters: "Sunday, 06-Nov-94 08:49:37 GMT" becomes "Sun,
  // 06-Nov-94 08:49:37 GMT", which puts the dashes at 7 and 11 and the year at 12.
  snprintf(moved, sizeof moved, "%.3s%s", value, comma);
  if (strlen(moved) < 14 || moved[7] != '-' || moved[11] != '-' || moved[12] < '0' || moved[12] > '9' ||
      moved[13] < '0' || moved[13] > '9') {
    return keep();
  }
  moved[7] = ' ';
  moved[11] = ' ';
  const int year = (moved[12] - '0') * 10 + (moved[13] - '0');
  // The century goes in behind the first 12 characters: 70 to 99 become 19xx and 00 to 69 become
  // 20xx, so 94 gives 1994 and 69 gives 2069.
  snprintf(out, outSize, "%.12s%s%s", moved, year >= 70 ? "19" : "20", moved + 12);
}

void ParseHttpMethod(const char *line, uint32_t length, HttpRequest *request) {
  if (request == nullptr) return;
  // Set before the checks, so every early return leaves the method unknown and the caller stops
  // reading.
  request->Method = METHOD_UNKNOWN;
  if (line == nullptr || length == 0 || line[0] == '\0') return;
  MemoryRoot *root = RootOf(request);
  PoolGroup *group = &request->MemoryGroup;
  const size_t lineLength = strnlen(line, length);
  // Two copies are needed: this one stays whole as RequestLine, while the other is cut with NULs
  // and filtered. FullUri, Request and PostQuery point into that second copy.
  char *requestLine = DuplicatePoolBytes(line, lineLength, root, group, kLabel, __LINE__);
  char *work = DuplicatePoolBytes(line, lineLength, root, group, kLabel, __LINE__);
  if (requestLine == nullptr || work == nullptr) return;
  request->RequestLine = requestLine;

  const MethodName *method = nullptr;
  for (const MethodName &m : kMethods) {
    if (AsciiStartsWithNoCase(requestLine, m.Text)) {
      method = &m;
      break;
    }
  }

  const char *behindUrl;
  if (method == nullptr) {
    // An unknown method keeps its URL fields unset; only its version is read, so that
    // the dispatcher can still answer it.
    const char *blank = strchr(work, ' ');
    behindUrl = nullptr;
    if (blank != nullptr) {
      // From "FOO /x HTTP/1.1" this takes what follows the second blank, "HTTP/1.1".
      const char *urlEnd = strchr(blank + 1, ' ');
      if (urlEnd != nullptr) behindUrl = urlEnd + 1;
    }
  } else {
    char name[16];
    const size_t nameLength = strlen(method->Text) - 1;
    snprintf(name, sizeof name, "%.*s", static_cast<int>(nameLength), method->Text);
    TnxKovaPutServerVariable(request, "REQUEST_METHOD", nullptr, name, 1);
    request->Method = method->Method;

    char *url = work + nameLength + 1;
    char *end = url;
    while (*end != '\0' && *end != ' ') ++end;
    // Has to be read before the NUL replaces the blank. Without a blank there is no version, and
    // the version fields stay as they were.
    const bool hasBlank = (*end == ' ');
    *end = '\0';
    behindUrl = hasBlank ? end + 1 : nullptr;

    if (end == url) {
      // "GET " with nothing behind: an empty URL, no flag, no PATH_INFO.
      request->FullUri = end;
    } else {
      request->FullUri = url;
      // Called while the query is still attached to the URL; the '?' is cut just below.
      TnxKovaNoteRequestUrl(request);
      char *question = strchr(url, '?');
      if (question != nullptr) {
        *question = '\0';
        char *query = question + 1;
        FilterUrlCharacters(query, URL_FILTER_QUERY);
        // A query method has its query text as its content, and the length counts the NUL: "a=1"
        // gives 4. A body method keeps Request free for the body and puts the query in PostQuery.
        // Other methods get only QUERY_STRING.
        if (IsQueryMethod(request->Method)) {
          request->Request = query;
          request->RequestLength = static_cast<int32_t>(strlen(query)) + 1;
        } else if (IsBodyMethod(request->Method)) {
          request->PostQuery = query;
        }
        TnxKovaPutServerVariable(request, "QUERY_STRING", nullptr, query, 1);
      }
      // Runs after the query is cut off, so the path rules touch only the path.
      FilterUrlCharacters(request->FullUri, URL_FILTER_PATH);
      TnxKovaNamePool(*root, *group, request->FullUri, kLabel, __LINE__);
      TnxKovaPublishRequestUri(request);

      const int32_t m = request->Method;
      if (m == METHOD_GET || m == METHOD_POST || m == METHOD_OPTIONS || m == METHOD_MGET || m == METHOD_MPOST) {
        WorkingSet *ws = request->WorkingSet;
        // The connection pointer is tested and its entry changed under one lock. The URL is stored
        // in the working set's memory group, not the request's, unlike the strings of the request
        // itself.
        OSCriticalSection(CS_SERVER, kLabel, __LINE__);
        if (request->Connection != nullptr) {
          request->Connection->Flags |= CONNECTION_URL_PARSED;
          SetPoolString(&request->Connection->Url, request->FullUri, &ws->MemoryRoot, &ws->MemoryGroup, kLabel,
                        __LINE__);
        }
        OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
        TnxKovaPutServerVariable(request, "PATH_INFO", nullptr, request->FullUri, 1);
      }
    }
  }

  if (behindUrl != nullptr && AsciiStartsWithNoCase(behindUrl, "HTTP/")) {
    int major = 0, minor = 0;
    // Both numbers are required: "HTTP/1" changes neither field.
    if (sscanf(behindUrl + 5, "%d.%d", &major, &minor) == 2) {
      request->MajorVersion = major;
      request->MinorVersion = minor;
    }
  }
}

void ParseHttpHeader(const char *line, uint32_t length, HttpRequest *request) {
  if (request == nullptr || line == nullptr || length == 0 || line[0] == '\0') return;
  MemoryRoot *root = RootOf(request);
  PoolGroup *group = &request->MemoryGroup;
  TnxKovaPutServerVariable(request, "ALL_HTTP", "HTTP_", line, 0);
  // Must come before the Content-length case, because EarlierContentLength takes the last table
  // entry to be the current line. Lines that are refused or not in kHeaders are recorded as well.
  TnxKovaAddHeaderToTable(request->LogSocket, root, group, &request->Headers, nullptr, line);
  // Bodies are framed by Content-length alone: a chunked or otherwise encoded body
  // would be read as no body and its bytes misread as the next request.
  if (AsciiStartsWithNoCase(line, "Transfer-Encoding:")) return RefuseRequest(request, "Transfer-Encoding");

  const HeaderName *header = nullptr;
  for (const HeaderName &h : kHeaders) {
    if (AsciiStartsWithNoCase(line, h.Text)) {
      header = &h;
      break;
    }
  }
  if (header == nullptr) return;
  const char *raw = line + strlen(header->Text);
  const char *value = SkipBlanks(raw);
  // A header without a value stays in ALL_HTTP and the table but sets no field.
  if (*value == '\0') return;

  switch (header->Kind) {
    case H_CONTENT_LENGTH: {
      const uint32_t limit = BodyLimit(request);
      const int64_t parsed = ParseContentLength(raw, limit);
      if (parsed < 0) return RefuseRequest(request, "bad or too large Content-length");
      const int64_t earlier = EarlierContentLength(request, limit);
      // A repeated line with the same value is accepted but returns here, since appending it would
      // leave CONTENT_LENGTH with two lines.
      if (earlier != -2) {
        if (earlier != parsed) RefuseRequest(request, "unequal Content-length lines");
        return;
      }
      // A GET or M-GET keeps the length of its query text, which the request holds.
      if (!IsQueryMethod(request->Method)) request->RequestLength = static_cast<int32_t>(parsed);
      if (IsBodyMethod(request->Method)) TnxKovaPutServerVariable(request, "CONTENT_LENGTH", nullptr, raw, 0);
      break;
    }
    case H_COOKIE:
      CopyValue(&request->Cookie, value, SIZE_MAX, request);
      TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, value, 0);
      break;
    case H_AUTHORIZATION: {
      CopyValue(&request->Credentials, value, SIZE_MAX, request);
      if (request->Credentials != nullptr) {
        // Decoding in place works because the result is never longer than the encoded text.
        DecodeBase64(request->Credentials, request->Credentials, static_cast<int>(strlen(request->Credentials)));
      }
      break;
    }
    case H_CONTENT_TYPE:
      CopyValue(&request->RequestType, value, SIZE_MAX, request);
      if (IsBodyMethod(request->Method)) TnxKovaPutServerVariable(request, "CONTENT_TYPE", nullptr, value, 0);
      break;
    case H_IF_MODIFIED_SINCE: {
      char normal[512];
      NormalizeIfModifiedSince(value, normal, sizeof normal);
      CopyValue(&request->IfModifiedSince, normal, SIZE_MAX, request);
      break;
    }
    case H_CONNECTION:
      // Only this exact value turns the flag on; any other leaves it unchanged.
      if (AsciiEqualNoCase(value, "Keep-Alive")) request->KeepAlive = 1;
      break;
    case H_WBEM_USER:
      CopyValue(&request->WbemUserName, value, kWbemNameLength, request);
      break;
    case H_WBEM_ACCOUNT:
      CopyValue(&request->WbemAccountName, value, kWbemNameLength, request);
      break;
    case H_WBEM_FLAGS:
      break;
    case H_SERVER_VERSION:
      // The redirect bit is masked out, so a number in this header cannot set it; only a
      // File-Redirect line can. OR-ing keeps that bit whichever of the two headers comes first.
      request->PeerFlags |= static_cast<uint32_t>(strtoul(value, nullptr, 10)) & ~PEER_FILE_REDIRECT;
      break;
    case H_USER_AGENT:
      TnxKovaPutServerVariable(request, "USER_AGENT", nullptr, value, 0);
      break;
    case H_FILE_REDIRECT:
      request->PeerFlags |= PEER_FILE_REDIRECT;
      break;
    case H_ORIGINAL_PROTOCOL:
      // On the main port the header is ignored, and SERVER_PROTOCOL keeps the value derived from
      // the connection itself.
      if (!IsMainPort(request->WorkingSet)) TnxKovaPutServerVariable(request, "SERVER_PROTOCOL", nullptr, value, 1);
      break;
  }
}

// Writes the body to a private file, first the bytes that came along with the headers, then what
// the socket delivers, and reads its beginning back into memory as Request. Returns 0 on success
// and 1 on failure. RequestLength must already hold the declared length.
int CacheHttpContent(HttpRequest *request, char **buffer, uint32_t *size, uint32_t *received, uint32_t *consumed) {
  if (request == nullptr || buffer == nullptr || *buffer == nullptr) return 1;
  WorkingSet *ws = request->WorkingSet;
  MemoryRoot *root = RootOf(request);
  PoolGroup *group = &request->MemoryGroup;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  // Every failure after the setup leaves through here. SpoolPath is not cleared, because the
  // closed file still exists and its name is needed to delete it.
  auto fail = [&](int error) {
    if (error != 0) request->SpoolError = error;
    // A failed spool holds no body: the dispatcher must not read one.
    request->LastReadCount = 0;
    request->Request = nullptr;
    if (request->SpoolFile >= 0) {
      close(request->SpoolFile);
      request->SpoolFile = -1;
    }
    return 1;
  };

  if (request->SpoolFile < 0) {
    // The body may hold passwords: the file is private from the start and never an
    // existing file or a link someone placed there.
    std::string path;
    int fd = -1;
    // Only a name already taken is worth another try; any other error ends the loop at once and is
    // reported.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      char unique[16];
      MakeUniqueName(unique);
      path = std::string(ws->ClientCache != nullptr ? ws->ClientCache : ".") + "/" + unique + ".tmp";
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(errno);
    SetPoolString(&request->SpoolPath, path.c_str(), root, group, kLabel, __LINE__);
    if (request->SpoolPath == nullptr || path != request->SpoolPath) {
      // Without its name kept, nobody would delete the file after the request.
      close(fd);
      unlink(path.c_str());
      return fail(12);
    }
    request->SpoolFile = fd;
  }

  request->SpoolBufferSize = static_cast<int32_t>(*size > static_cast<uint32_t>(kSpoolBufferSize) ? *size
                                                                                                   : kSpoolBufferSize);
  // One byte more, so that the body read back is a NUL-terminated text.
  request->SpoolBuffer = static_cast<char *>(
      TnxKovaCallocMemory(root, group, 1, static_cast<size_t>(request->SpoolBufferSize) + 1, kLabel, __LINE__));
  if (request->SpoolBuffer == nullptr) return fail(12);

  auto writeAll = [&](const char *data, size_t count) {
    while (count > 0) {
      // A write may take only part of the data, so the loop goes on with the rest and repeats an
      // interrupted call.
      ssize_t n = write(request->SpoolFile, data, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += n;
      count -= static_cast<size_t>(n);
    }
    return 0;
  };

  const int64_t wanted = request->RequestLength;
  request->SpoolTotal = 0;
  request->LastReadCount = 0;
  // Bytes behind the headers, but never more than the body: the rest is dropped.
  uint32_t already = *received - *consumed;
  // With a body of 10 bytes and 14 behind the headers, 10 are spooled, and marking everything as
  // consumed drops the other 4.
  if (already > wanted) already = static_cast<uint32_t>(wanted);
  if (already > 0) {
    int error = writeAll(*buffer + *consumed, already);
    if (error != 0) return fail(error);
  }
  *consumed = *received;
  request->SpoolTotal = static_cast<int32_t>(already);
  request->LastReadCount = static_cast<int32_t>(already);

  const int32_t stall = TnxKovaConnectionLimits(ws).BodyStallTimeout;
  while (request->SpoolTotal < wanted) {
    int64_t left = wanted - request->SpoolTotal;
    // Never asks for more than is missing, so bytes behind the body are not read from the
    // connection here.
    int chunk = static_cast<int>(left < request->SpoolBufferSize ? left : request->SpoolBufferSize);
    // Renewed for every piece: the limit is on the wait for the next bytes, not on the whole body.
    OSSetReceiveDeadline(OSMonotonicMilliseconds() + stall, 0);
    int count = 0;
    int code = ReceiveConnectionData(&request->Socket, request->Tls, request->SpoolBuffer, chunk, &count);
    if (code != 0 || count == 0) {
      DebugOutput("CacheHttpContent[%d]: receive ended with %d after %d of %d bytes\n", request->LogSocket, code,
                  request->SpoolTotal, request->RequestLength);
      // A peer that closes early gives code 0 and no bytes; the substitute code makes sure
      // SpoolError still records a failure.
      return fail(code != 0 ? code : kClosedSocketError);
    }
    int error = writeAll(request->SpoolBuffer, static_cast<size_t>(count));
    if (error != 0) return fail(error);
    request->SpoolTotal += count;
    request->LastReadCount = count;
  }

  if (lseek(request->SpoolFile, 0, SEEK_SET) < 0) return fail(errno);
  ssize_t got;
  do {
    // At most one buffer is read back. A longer body stays complete only in the file, and
    // SpoolTotal is then greater than LastReadCount.
    got = read(request->SpoolFile, request->SpoolBuffer, static_cast<size_t>(request->SpoolBufferSize));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(errno);
  request->SpoolBuffer[got] = '\0';
  request->Request = request->SpoolBuffer;
  request->LastReadCount = static_cast<int32_t>(got);
  close(request->SpoolFile);
  request->SpoolFile = -1;
  // Tells how far into the file the body has been read, so the next piece starts there.
  request->ReadOffset = request->LastReadCount;
  return 0;
}

// Reads one request and returns the dispatcher's result, or 0 when the request never got that far.
// The buffer and its counters belong to the caller and are updated through the pointers.
int TnxKovaParseHttp(HttpRequest *request, char **buffer, uint32_t *size, uint32_t *received, uint32_t *consumed) {
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  MemoryRoot *root = RootOf(request);
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  request->ServerVariables = NewServerVariableTable(request);
  if (request->ServerVariables == nullptr) return 0;
  // Set before any header is read, so that Tarnex-Original-Protocol can still replace it.
  TnxKovaPutServerVariable(request, "SERVER_PROTOCOL", nullptr, request->Tls != nullptr ? "HTTPS" : "HTTP", 1);

  const uint32_t headLimit = TnxKovaConnectionLimits(request->WorkingSet).MaxRequestHead;
  enum { REQUEST_LINE, HEADERS, DONE } state = REQUEST_LINE;
  for (;;) {
    char *line = nullptr;
    uint32_t length = 0;
    int code = GetHttpElement(headLimit, &request->Socket, request->Tls, root, &request->MemoryGroup, buffer, size,
                              received, consumed, &line, &length);
    // Leaving here in the middle of the headers keeps the state at HEADERS, and such an incomplete
    // head is not dispatched.
    if (code != 0) break;
    if (line[0] == '\0') {
      // Empty lines ahead of the request line are skipped.
      if (state == REQUEST_LINE) continue;
      if (IsBodyMethod(request->Method) && request->RequestLength != 0) {
        TnxKovaUpdateRequestState(request, kLabel, __LINE__);
        // The result is not needed here: a failed spool leaves Request null and SpoolError set,
        // and the request is still dispatched.
        CacheHttpContent(request, buffer, size, received, consumed);
      }
      state = DONE;
      break;
    }
    if (state == REQUEST_LINE) {
      ParseHttpMethod(line, length, request);
      // An unknown method leaves the state at REQUEST_LINE, which the test behind the loop lets
      // through so that the dispatcher can answer it.
      if (request->Method != METHOD_UNKNOWN) state = HEADERS;
    } else {
      ParseHttpHeader(line, length, request);
    }
    if (request->Method == METHOD_UNKNOWN) break;
    // A refused header closed the connection: nothing more is read.
    if (request->Socket == -1) break;
  }

  if ((state == REQUEST_LINE || state == DONE) && request->Socket != -1 && *received > 0) {
    TnxKovaUpdateRequestState(request, kLabel, __LINE__);
    return ProcessHttpRequest(request);
  }
  return 0;
}
