// Multipart upload. The body is read line by line (at most 2047 bytes a piece) from the
// bytes the control block holds and then through ReadClient; the parts' headers name
// the field and the client's file name, and the part of the wanted field is written
// to its target exactly, without the line end before the next delimiter.
#include "pages/multipart_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

// Streams a multipart body into one stored file: BodyReader hands out pieces, and the loop in
// ProcessMultiFormData passes header lines to Upload::Header and body pieces to Upload::Write. A
// matching header sets the target through UploadTarget, the first body piece opens it, and the
// next delimiter or the end of input closes it through Finish. Upload holds the state of one part
// at a time, so Finish must run before the next part's headers are read.
constexpr const char kLabel[] = "file";
// One byte is kept for the NUL that the string compares rely on, so a 5000-byte line arrives as
// pieces of 2047, 2047 and 906 bytes.
constexpr size_t kLineSize = 2048;
// Equals the size of the caller's storedPath buffer with its NUL, so the longest accepted path has
// 259 characters.
constexpr size_t kPathSize = 260;
// Lets Open give an existing target write permission; Finish then sets it read-only again.
constexpr DWORD kMakeWritable = 0x1;
constexpr DWORD kMakeReadOnly = 0x2;

// Starts on a copy of the bytes already received and later reuses the same buffer for reads. The
// bytes from position up to fill are the unread ones.
struct BodyReader {
  EXTENSION_CONTROL_BLOCK *ecb = nullptr;
  std::vector<char> buffer;
  size_t fill = 0;
  size_t position = 0;
  DWORD total = 0;  // bytes taken from the body so far
  bool ended = false;

  // Overwrites the buffer, so it may run only when position has reached fill. Once total reaches
  // cbTotalBytes nothing more is requested, since a further read could wait for bytes the client
  // does not send.
  bool Refill() {
    if (ended || total >= ecb->cbTotalBytes || ecb->ReadClient == nullptr) return false;
    if (buffer.empty()) buffer.resize(4096);
    DWORD size = static_cast<DWORD>(fill != 0 ? fill : buffer.size());
    if (size > buffer.size()) size = static_cast<DWORD>(buffer.size());
    // size goes in as the room in the buffer and comes back as the count delivered. A count of
    // zero ends the body just as a failure does.
    if (!ecb->ReadClient(ecb->ConnID, buffer.data(), &size) || size == 0) {
      ended = true;
      return false;
    }
    fill = size;
    position = 0;
    total += size;
    return true;
  }
  // The next line, up to and including its LF, at most size-1 bytes; 0 at the end.
  size_t Line(char *line, size_t size) {
    size_t length = 0;
    while (length < size - 1) {
      // Input that stops without an LF still yields the bytes gathered so far; the call after that
      // returns 0.
      if (position >= fill && !Refill()) break;
      char c = buffer[position++];
      line[length++] = c;
      if (c == '\n') break;
    }
    line[length] = '\0';
    return length;
  }
};

// Splits at '/' and keeps ".." for the caller to judge: "/srv//up/./a" gives srv, up, a. The
// leading slash is lost, which is why Join takes absolute.
std::vector<std::string> Components(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string> &parts, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Gives "" when realpath fails, for example on a missing component. realpath allocates the result
// here, so it is freed after the copy.
std::string Resolved(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  free(real);
  return out;
}

// A plain prefix test would accept "/srv/up2" for "/srv/up"; the character after the prefix must
// be '/' or the end. Links are not looked at, so callers pass resolved paths.
bool Under(const std::string &path, const std::string &directory) {
  if (directory == "/") return true;
  return path.compare(0, directory.size(), directory) == 0 && (path.size() == directory.size() || path[directory.size()] == '/');
}

// The deepest existing directory of path's directory part, resolved.
std::string ResolvedExistingParent(std::string directory) {
  // Drops one trailing component per pass: if only "/srv/up" exists, "/srv/up/a/b" and "/srv/up/a"
  // fail and "/srv/up" is returned.
  for (;;) {
    std::string real = Resolved(directory);
    if (!real.empty()) return real;
    size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash == 0) return Resolved(slash == 0 ? "/" : ".");
    directory.resize(slash);
  }
}

// Finish resets target, fd, opened, madeWritable and written for the next part. stored and
// storedPath outlive the part, so a later matching part replaces the path reported.
struct Upload {
  EXTENSION_CONTROL_BLOCK *ecb = nullptr;
  HttpRequest *request = nullptr;
  DWORD flags = 0;
  const char *fieldName = nullptr;
  const char *uploadDirectory = nullptr;
  std::string target;   // set by the part's headers
  int fd = -1;
  bool opened = false;  // the part's target was tried
  bool madeWritable = false;
  off_t written = 0;
  bool stored = false;
  DWORD error = 0;
  char *storedPath = nullptr;

  // Runs at each delimiter and once after the loop. Without an open file it only resets the part's
  // state.
  void Finish() {
    if (fd >= 0) {
      // The line end before the delimiter belongs to the delimiter.
      off_t length = written >= 2 ? written - 2 : 0;
      // Write cannot know which line is the last, so the final CR LF is already in the file: the
      // content "abc" was written as 5 bytes and is cut to 3.
      if (ftruncate(fd, length) != 0 && DebugCategory(DEBUG_FORM)) DebugOutput("ProcessMultiFormData[%d]: cut failed\n", request->LogSocket);
      close(fd);
      fd = -1;
      if (DebugCategory(DEBUG_FORM)) DebugOutput("ProcessMultiFormData[%d]: '%s', length %d\n", request->LogSocket, target.c_str(), static_cast<int>(length));
      if ((flags & kMakeReadOnly) != 0 || madeWritable) {
        if (chmod(target.c_str(), 0400) != 0) DebugOutput("ProcessMultiFormData[%d]: chmod on %s failed (rdonly)\n", request->LogSocket, target.c_str());
      }
      snprintf(storedPath, kPathSize, "%s", target.c_str());
      stored = true;
    }
    target.clear();
    opened = false;
    madeWritable = false;
    written = 0;
  }

  // Called by the part's first Write. opened is set before anything can fail, so a failed open is
  // not tried again for each later piece.
  void Open() {
    opened = true;
    if (target.empty()) return;
    struct stat info;
    if (lstat(target.c_str(), &info) == 0 && access(target.c_str(), W_OK) != 0 && (flags & kMakeWritable) != 0) {
      if (chmod(target.c_str(), 0600) != 0) {
        DebugOutput("ProcessMultiFormData[%d]: chmod on %s failed\n", request->LogSocket, target.c_str());
      } else {
        madeWritable = true;
      }
    }
    // O_NOFOLLOW refuses a link as the last component, which UploadTarget does not resolve: it
    // checks the directories only. O_TRUNC empties an older file, so written matches the length
    // from the start.
    fd = TnxKovaOpenSharedFileWithWait(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, SH_DENYRW, 0600, 3);
  }

  void Write(const char *line, size_t length) {
    if (!opened) Open();
    if (fd < 0) {
      if (DebugCategory(DEBUG_HTTP)) DebugOutput("ProcessMultiFormData[%d]: ignoring %d bytes\n", request->LogSocket, static_cast<int>(length));
      return;
    }
    if (DebugCategory(DEBUG_HTTP)) DebugOutput("ProcessMultiFormData[%d]: writing %d bytes\n", request->LogSocket, static_cast<int>(length));
    size_t done = 0;
    // write may take only some of the bytes or be interrupted by a signal, so the loop goes on
    // from done.
    while (done < length) {
      ssize_t n = write(fd, line + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    written += static_cast<off_t>(done);
  }

  void Header(char *line, size_t length) {
    if (length == 0 || line[0] == '\r' || line[0] == '\n') {
      error = 11;
      return;
    }
    static const char kDisposition[] = "Content-Disposition:";
    if (strncasecmp(line, kDisposition, sizeof kDisposition - 1) != 0 || length <= sizeof kDisposition - 1) return;
    if (DebugCategory(DEBUG_FORM)) DebugOutput("ParseMultiFormHeader[%d]: '%s'\n", request->LogSocket, line);
    char *text = line + sizeof kDisposition - 1;
    // "name=" and "filename=" count only where a parameter starts.
    char *name = nullptr, *file = nullptr;
    for (char *p = text; *p != '\0'; ++p) {
      // Inside "filename=" the text "name=" follows an 'e', so this test keeps it from being taken
      // for the name parameter.
      const bool start = p == text || p[-1] == ';' || p[-1] == ' ' || p[-1] == '\t';
      if (!start) continue;
      if (name == nullptr && strncasecmp(p, "name=", 5) == 0) name = p + 5;
      if (file == nullptr && strncasecmp(p, "filename=", 9) == 0) file = p + 9;
    }
    if (name == nullptr || file == nullptr) return;
    std::string nameValue, fileValue;
    {
      // GetQuotedValue overwrites the closing quote, so it gets a copy and the line stays whole
      // for the file name.
      std::string copy = name;
      char *v = GetQuotedValue(copy.data());
      if (v == nullptr) return;
      nameValue = v;
    }
    {
      std::string copy = file;
      char *v = GetQuotedValue(copy.data());
      if (v == nullptr) return;
      fileValue = v;
    }
    if (DebugCategory(DEBUG_FORM)) DebugOutput("ParseMultiFormHeader[%d]: '%s' '%s'\n", request->LogSocket, nameValue.c_str(), fileValue.c_str());
    const size_t fieldLength = strlen(fieldName);
    // Compares without case and only over the length of fieldName, so the field "file" also takes
    // a part named "File1".
    if (nameValue.size() < fieldLength || strncasecmp(nameValue.c_str(), fieldName, fieldLength) != 0) return;
    target = UploadTarget(uploadDirectory, fileValue.c_str());
  }
};

}  // namespace

char *GetQuotedValue(char *text) {
  if (text == nullptr) return nullptr;
  char *first = strchr(text, '"');
  if (first == nullptr) return nullptr;
  char *second = strchr(first + 1, '"');
  if (second == nullptr) return nullptr;
  *second = '\0';
  return first + 1;
}

// With "/srv/up" as the directory, "/srv/up/a/b.txt" can be kept whole, while "C:\docs\b.txt"
// becomes "/srv/up/b.txt". The call can also make directories on disk, so it is more than a
// lookup.
std::string UploadTarget(const char *uploadDirectory, const char *clientName) {
  if (uploadDirectory == nullptr || clientName == nullptr || uploadDirectory[0] == '\0') return "";
  std::string client = clientName;
  for (char &c : client) {
    if (c == '\\') c = '/';
  }
  if (client.size() >= 2 && client[1] == ':' && isalpha(static_cast<unsigned char>(client[0]))) client.erase(0, 2);
  const bool absolute = uploadDirectory[0] == '/';
  const std::vector<std::string> directoryParts = Components(uploadDirectory);
  const std::string directory = Join(directoryParts, absolute);
  const std::vector<std::string> clientParts = Components(client);
  if (clientParts.empty()) return "";
  const std::string leaf = clientParts.back();
  if (leaf == "..") return "";

  const std::string resolvedDirectory = Resolved(directory);
  // An absolute upload directory needs an absolute client path; for a relative one client[0] is
  // compared with itself and passes. The path also needs one component more than the directory,
  // for the file name.
  bool under = client[0] == (absolute ? '/' : client[0]) && clientParts.size() > directoryParts.size();
  for (size_t i = 0; under && i < directoryParts.size(); ++i) under = clientParts[i] == directoryParts[i];
  for (size_t i = directoryParts.size(); under && i < clientParts.size(); ++i) under = clientParts[i] != "..";
  if (under && !resolvedDirectory.empty()) {
    std::string kept = Join(clientParts, absolute);
    std::string parent = kept.substr(0, kept.rfind('/'));
    // The target's directory must stay under the upload directory once links are
    // resolved: checked on the part that exists before anything is made, and again after.
    if (Under(ResolvedExistingParent(parent), resolvedDirectory) && kept.size() < kPathSize) {
      TnxKovaBuildDirectory(kept.c_str());
      // If the directories could not be made, Resolved gives "", which lies under no directory but
      // "/", and the fallback is used.
      if (Under(Resolved(parent), resolvedDirectory)) return kept;
    }
  }
  std::string fallback = directory + "/" + leaf;
  return fallback.size() < kPathSize ? fallback : "";
}

int ProcessMultiFormData(EXTENSION_CONTROL_BLOCK *ecb, const char *boundary, DWORD flags, const char *fieldName,
                         const char *uploadDirectory, DWORD *error, char *storedPath) {
  if (storedPath != nullptr) storedPath[0] = '\0';
  HttpRequest *request = ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
  if (request == nullptr || boundary == nullptr || fieldName == nullptr || uploadDirectory == nullptr ||
      storedPath == nullptr) {
    if (error != nullptr) *error = 11;
    return 0;
  }
  // A quoted boundary, or one followed by a parameter, still matches.
  std::string mark = boundary;
  if (!mark.empty() && mark[0] == '"') {
    mark.erase(0, 1);
    mark = mark.substr(0, mark.find('"'));
  }
  mark = mark.substr(0, mark.find_first_of("; \t"));
  // An empty mark would turn into "--" alone and match lines of ordinary data.
  if (mark.empty()) {
    if (error != nullptr) *error = 11;
    return 0;
  }
  mark.insert(0, "--");

  BodyReader reader;
  reader.ecb = ecb;
  try {
    reader.buffer.assign(ecb->lpbData != nullptr ? reinterpret_cast<const char *>(ecb->lpbData) : "",
                         ecb->lpbData != nullptr ? reinterpret_cast<const char *>(ecb->lpbData) + ecb->cbAvailable : "");
  } catch (...) {
    if (error != nullptr) *error = 1;
    return 0;
  }
  reader.fill = reader.buffer.size();
  // cbTotalBytes counts the bytes already held too, so they must be in total before the first
  // Refill.
  reader.total = static_cast<DWORD>(reader.fill);

  Upload upload;
  upload.ecb = ecb;
  upload.request = request;
  upload.flags = flags;
  upload.fieldName = fieldName;
  upload.uploadDirectory = uploadDirectory;
  upload.storedPath = storedPath;
  enum { kPreamble, kHeaders, kBody } state = kPreamble;
  char line[kLineSize];
  bool continuing = false;  // the previous piece did not end its line
  while (size_t length = reader.Line(line, sizeof line)) {
    // A later piece of a long line may begin with the delimiter's bytes by chance; it is file data
    // and must not end the part.
    const bool lineStart = !continuing;
    continuing = line[length - 1] != '\n';
    if (lineStart && length >= mark.size() && strncasecmp(line, mark.c_str(), mark.size()) == 0) {
      const char *rest = line + mark.size();
      if (strncmp(rest, "--", 2) == 0) {
        upload.Finish();
        if (DebugCategory(DEBUG_FORM)) DebugOutput("ProcessMultiFormData[%d]: '%s' done\n", request->LogSocket, storedPath);
        state = kPreamble;
        break;
      }
      // With the boundary "abc", the line "--abcd" leaves "d" plus CR LF here, so it is no
      // delimiter and is handled as an ordinary line.
      if (strcmp(rest, "\r\n") == 0) {
        upload.Finish();
        state = kHeaders;
        continue;
      }
    }
    if (state == kHeaders) {
      // A header line longer than the buffer is read to its end and ignored.
      if (!lineStart || continuing) continue;
      if (strcmp(line, "\r\n") == 0) {
        state = kBody;
      } else {
        upload.Header(line, length);
      }
    } else if (state == kBody) {
      upload.Write(line, length);
    }
  }
  // Closes a part whose body ended without the closing delimiter; after a normal end no file is
  // open.
  upload.Finish();
  if (error != nullptr) *error = upload.stored ? 0 : 11;
  return 0;
}
