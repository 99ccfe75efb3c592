// Reading the help files that an agent's ini file names. A name from another agent's
// file never leaves that agent's directory: no ".." component, and the resolved file
// must lie below the resolved base directory (links inside it are followed). Only
// regular files are read, opened without blocking, so a FIFO or device named there
// cannot stall the run, which holds CS_SERVER.
#include "agents/help_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/os_shared_file.h"
#include "server/plain_file.h"

char *HelpInputPath(HelpRun &run, const HelpAggregation &agg, const char *named) {
  if (!named) return nullptr;
  const char *base = agg.BaseDirectory ? agg.BaseDirectory : "";
  size_t baseLength = strlen(base);
  size_t namedLength = strlen(named);
  char *path = static_cast<char *>(HelpAllocate(run, baseLength + 1 + namedLength + 1));
  memcpy(path, base, baseLength);
  path[baseLength] = '/';
  char *tail = path + baseLength + 1;
  for (size_t i = 0; i < namedLength; ++i) tail[i] = named[i] == '\\' ? '/' : named[i];
  tail[namedLength] = '\0';
  for (const char *component = tail; *component;) {
    const char *end = strchr(component, '/');
    size_t length = end ? static_cast<size_t>(end - component) : strlen(component);
    if (length == 2 && component[0] == '.' && component[1] == '.') return nullptr;
    if (!end) break;
    component = end + 1;
  }
  return path;
}

char *ReadHelpInput(HelpRun &run, const HelpAggregation &agg, const char *path) {
  if (!path || !agg.BaseDirectory || !IsPathInsideDirectory(path, agg.BaseDirectory)) return nullptr;
  int fd = TnxKovaOpenSharedFileWithWait(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, SH_DENYNO, 0, 3);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<unsigned long long>(status.st_size) > kHelpMaxFileSize) {
    close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(status.st_size);
  char *text = static_cast<char *>(HelpAllocate(run, size + 1));
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, text + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text[got] = '\0';
  return text;
}
