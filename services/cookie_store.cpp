// The client's cookie store "COOKIE.DAT": records of URL and Set-Cookie text grouped by
// host, rewritten whole through "COOKIE.$U$" under CS_FILES and the lock file
// "COOKIE.LCK", and read back into the Cookie header of a request.
#include <fcntl.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_codec.h"
#include "foundation/foundation.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "services/client_settings.h"
#include "services/cookie_text.h"
#include "services/files_lock.h"
#include "services/http_client.h"

namespace {

// Keeps the client's cookies on disk and turns them back into a Cookie header.
// TnxKovaClientManageCookie either stores one Set-Cookie text or, given NULL, collects the cookies
// that fit the client's URL. Both ways take the lock file, walk the store with ReadRecord and get
// name, value and path of each text from FactsOf. Storing builds the whole new store in memory,
// writes it to a copy and renames that over the old one. Texts are passed around as string_view,
// so the buffer under a view must outlive it.
constexpr uint32_t kCookieMark = 0x3E6B6F3C;  // "<ok>"
constexpr uint32_t kMaxCookieRecord = 16 * 1024;

bool Traced() { return DebugCategory(DEBUG_CLIENTCOOKIE) != 0; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool PrefixNoCase(std::string_view prefix, std::string_view text) {
  return prefix.size() <= text.size() && EqualNoCase(prefix, text.substr(0, prefix.size()));
}

// The view points into url, so url must outlive it; it is empty when the URL cannot be split.
std::string_view HostPart(const char *url) {
  const char *host = nullptr;
  const char *path = nullptr;
  size_t hostLength = 0;
  size_t pathLength = 0;
  if (!SplitUrlHostPath(url, &host, &hostLength, &path, &pathLength)) return std::string_view();
  return std::string_view(host, hostLength);
}

// The URL as it may be logged: without its query.
std::string_view LoggedUrl(std::string_view url) { return url.substr(0, url.find('?')); }

// A read may deliver fewer bytes than asked for, so it repeats until size is used up; an early end
// of the file or an error gives false.
bool ReadExact(int fd, void *buffer, size_t size) {
  char *p = static_cast<char *>(buffer);
  while (size > 0) {
    const long n = OSReadFile(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One record of the store as read: its raw bytes and the two texts inside them.
struct StoredRecord {
  std::vector<uint8_t> Bytes;  // mark, size and body, as stored
  std::string_view Url;
  std::string_view Text;
};

// Reads the next record; false at the end of the file or at a damaged record.
bool ReadRecord(int fd, const HttpClient *client, const std::string &path, StoredRecord &record) {
  // A record is a 4-byte mark, a 4-byte body size, then the body with both texts.
  uint8_t head[8];
  const long first = OSReadFile(fd, head, 4);
  if (first <= 0) return false;
  if (first < 4 && !ReadExact(fd, head + first, static_cast<size_t>(4 - first))) return false;
  const uint32_t mark = kova::LoadU32(head);
  if (mark != kCookieMark) {
    DebugOutput("TnxKovaClientManageCookie[%dw]: '%s' bad mark %08X\n", client->LogId, path.c_str(), mark);
    return false;
  }
  if (!ReadExact(fd, head + 4, 4)) return false;
  const uint32_t size = kova::LoadU32(head + 4);
  if (size == 0) return false;
  // A size from the file never drives a large allocation.
  if (size > kMaxCookieRecord) {
    DebugOutput("TnxKovaClientManageCookie[%dw]: '%s' damaged record of %u bytes\n", client->LogId, path.c_str(),
                size);
    return false;
  }
  // Head and body stay together so that StoreCookie can copy an untouched record byte for byte.
  // Url and Text point into Bytes and hold only until the next read into the same record.
  record.Bytes.assign(head, head + 8);
  record.Bytes.resize(8 + size);
  if (!ReadExact(fd, record.Bytes.data() + 8, size)) return false;
  kova::ByteReader reader(std::span<const uint8_t>(record.Bytes.data() + 8, size));
  // Exactly the two texts: bytes behind them mean the size does not belong to them.
  return reader.Text(record.Url) && reader.Text(record.Text) && reader.AtEnd();
}

void AppendRecord(std::vector<uint8_t> &out, std::string_view url, std::string_view text) {
  kova::ByteWriter writer(out);
  writer.U32(kCookieMark);
  // Each + 1 is a text's terminating zero: a 20-character URL and a 10-character text give 32.
  writer.U32(static_cast<uint32_t>(url.size() + 1 + text.size() + 1));
  const std::string u(url);
  const std::string t(text);
  writer.Text(u.c_str());
  writer.Text(t.c_str());
}

std::string StorePath(const HttpClient *client, const char *name) {
  const std::string base = TnxKovaClientBaseDirectory(client->WorkingSet);
  return base.empty() ? std::string() : base + "/" + name;
}

// The cookie-1 pair and path of a cookie text.
struct CookieFacts {
  std::string_view Name;
  std::string_view Value;
  std::string_view Path;
  bool HasPair = false;
};

// Parsing needs zero-terminated text, so it runs on a copy that dies with the call; the returned
// views point into text instead.
CookieFacts FactsOf(std::string_view text) {
  const std::string copy(text);
  CookieItem items[kMaxCookieItems];
  int count = 0;
  ParseCookie(copy.c_str(), items, kMaxCookieItems, &count);
  CookieFacts facts;
  // Offsets into the copy map back onto the caller's text.
  auto view = [&](const char *p, int length) {
    // For "sid=abc; path=/" the value starts 4 bytes into the copy and is 3 long, so the view is
    // text.substr(4, 3).
    return p != nullptr ? text.substr(static_cast<size_t>(p - copy.c_str()), static_cast<size_t>(length))
                        : std::string_view();
  };
  if (const CookieItem *pair = FindCookieAttribute(items, count, 1, COOKIE_PAIR)) {
    facts.HasPair = true;
    facts.Name = view(pair->Name, pair->NameLength);
    facts.Value = view(pair->Value, pair->ValueLength);
  }
  if (const CookieItem *path = FindCookieAttribute(items, count, 1, COOKIE_PATH)) {
    facts.Path = view(path->Value, path->ValueLength);
  }
  return facts;
}

void StoreCookie(HttpClient *client, const char *text) {
  const std::string_view url(client->FullUrl);
  const std::string_view host = HostPart(client->FullUrl);
  const std::string dataPath = StorePath(client, "COOKIE.DAT");
  if (dataPath.empty() || host.empty()) return;
  const CookieFacts fresh = FactsOf(text);
  const size_t textLength = strlen(text);
  // ReadRecord gives up at a larger record, so writing one would hide the records behind it.
  if (url.size() + 1 + textLength + 1 > kMaxCookieRecord) {
    DebugOutput("TnxKovaClientManageCookie[%d]: cookie '%.*s' of %zu bytes for %.*s not stored\n", client->LogId,
                static_cast<int>(fresh.Name.size()), fresh.Name.data(), textLength,
                static_cast<int>(LoggedUrl(url).size()), LoggedUrl(url).data());
    return;
  }
  // Held until the function returns, so that reading, rewriting and renaming are one step to other
  // holders of this lock.
  FilesLock lock(StorePath(client, "COOKIE.LCK"));
  if (!lock.Held()) {
    DebugOutput("TnxKovaClientManageCookie[%d]: cookie store locked by another process, cookie not stored\n",
                client->LogId);
    return;
  }
  const std::string copyPath = StorePath(client, "COOKIE.$U$");
  std::vector<uint8_t> out;
  bool written = false;
  auto writeFresh = [&] {
    AppendRecord(out, url, text);
    written = true;
    // The 10 in the byte count is the 8-byte head plus the two terminating zeros. The trace shows
    // the cookie's name, not its value.
    if (Traced())
      DebugOutput("WriteCookie: bytesWritten %zu == length %zu + %zu\nurl[%zu]: %.*s\ncookie: %.*s\n",
                  url.size() + textLength + 10, url.size() + 1, textLength + 1, url.size(),
                  static_cast<int>(LoggedUrl(url).size()), LoggedUrl(url).data(), static_cast<int>(fresh.Name.size()),
                  fresh.Name.data());
  };

  const int fd = OSOpenRegularFile(dataPath.c_str(), nullptr);
  if (fd >= 0) {
    // Records of one host stand together as a run: runBegun is set at its first record, runEnded
    // at the first record of another host behind it.
    bool runBegun = false;
    bool runEnded = false;
    StoredRecord record;
    while (ReadRecord(fd, client, dataPath, record)) {
      const std::string recordUrl(record.Url);
      const bool sameHost = EqualNoCase(HostPart(recordUrl.c_str()), host);
      const CookieFacts stored = FactsOf(record.Text);
      const bool sameName = stored.HasPair && fresh.HasPair && EqualNoCase(stored.Name, fresh.Name);
      if (sameHost && !runBegun) runBegun = true;
      if (!sameHost && runBegun) runEnded = true;
      if (!written) {
        // The run ended without a place being found, so the new record goes in here, ahead of the
        // other host's record, which is then copied as usual.
        if (runEnded) {
          writeFresh();
        } else if (sameHost && sameName) {
          writeFresh();
          continue;  // replaced in place
        } else if (sameHost && !fresh.Path.empty() && PrefixNoCase(stored.Path, fresh.Path)) {
          // Goes ahead of a record whose path is a prefix of the new one, so the longer path comes
          // first: "/app" is put before "/".
          writeFresh();
        }
      } else if (sameHost && !runEnded && sameName) {
        // The rest of the host's run loses records of the new cookie's name, so that
        // one name is never stored (and sent) twice.
        continue;
      }
      out.insert(out.end(), record.Bytes.begin(), record.Bytes.end());
    }
    OSCloseFile(fd);
  }
  // Still unwritten when the host has no record yet or its run is the last in the store.
  if (!written) writeFresh();

  // O_TRUNC empties a copy that an interrupted rewrite may have left behind.
  const int copy = TnxKovaOpenSharedFileWithWait(copyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                                 SH_DENYRW, 0600, 0);
  if (copy < 0) {
    DebugOutput("TnxKovaClientManageCookie[%d]: '%s' cannot be created\n", client->LogId, copyPath.c_str());
    return;
  }
  const bool ok = OSWriteFile(copy, out.data(), out.size());
  OSCloseFile(copy);
  // One rename: no moment without a store for another process to find.
  if (!ok || !OSReplaceFile(copyPath.c_str(), dataPath.c_str())) {
    DebugOutput("TnxKovaClientManageCookie[%d]: '%s' not replaced\n", client->LogId, dataPath.c_str());
    OSRemoveFile(copyPath.c_str());
  }
}

void ReadCookies(HttpClient *client) {
  const std::string_view host = HostPart(client->FullUrl);
  const char *hostStart = nullptr;
  const char *path = nullptr;
  size_t hostLength = 0;
  size_t pathLength = 0;
  if (!SplitUrlHostPath(client->FullUrl, &hostStart, &hostLength, &path, &pathLength)) return;
  const std::string dataPath = StorePath(client, "COOKIE.DAT");
  if (dataPath.empty()) return;
  std::string joined;
  {
    // The block releases the lock before the header is added, so it is held just for reading the
    // store.
    FilesLock lock(StorePath(client, "COOKIE.LCK"));
    if (!lock.Held()) {
      DebugOutput("TnxKovaClientManageCookie[%d]: cookie store locked by another process, no cookies sent\n",
                  client->LogId);
      return;
    }
    const int fd = OSOpenRegularFile(dataPath.c_str(), nullptr);
    if (fd < 0) return;
    StoredRecord record;
    const std::string_view requestPath(path, pathLength);
    while (ReadRecord(fd, client, dataPath, record)) {
      const std::string recordUrl(record.Url);
      if (!EqualNoCase(HostPart(recordUrl.c_str()), host)) continue;
      const CookieFacts stored = FactsOf(record.Text);
      if (!stored.HasPair || stored.Name.empty() || stored.Value.empty()) continue;
      // A stored cookie without a path has an empty one, which is a prefix of every request path;
      // "/app" fits "/app/list" but not "/img".
      if (!PrefixNoCase(stored.Path, requestPath)) continue;
      // "; " as a browser joins them: the server's own cookie reader ends a token at ';'.
      if (!joined.empty()) joined += "; ";
      // Name and Value are views of the same text, so the span from the start of one to the end of
      // the other is the pair as received: "sid=abc; path=/" yields "sid=abc".
      joined.append(stored.Name.data(),
                    static_cast<size_t>(stored.Value.data() + stored.Value.size() - stored.Name.data()));
    }
    OSCloseFile(fd);
  }
  if (!joined.empty()) TnxKovaClientAddHeader(client, "Cookie", joined.c_str());
}

}  // namespace

// The NULL checks here cover both helpers, which use FullUrl and WorkingSet without testing them.
void TnxKovaClientManageCookie(HttpClient *client, const char *text) {
  if (client == nullptr || client->FullUrl == nullptr || client->WorkingSet == nullptr) return;
  if (text != nullptr) {
    StoreCookie(client, text);
  } else {
    ReadCookies(client);
  }
}
