// CS_FILES together with an exclusive lock file, taken and released as one.
#include "services/files_lock.h"

#include <fcntl.h>

#include "foundation/foundation.h"

namespace {
constexpr const char kLabel[] = "files";
constexpr int kLockWaitSeconds = 3;
}  // namespace

FilesLock::FilesLock(const std::string &lockPath) {
  OSCriticalSection(CS_FILES, kLabel, __LINE__);
  fd_ = TnxKovaOpenSharedFileWithWait(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, SH_DENYRW, 0600,
                                      kLockWaitSeconds);
}

FilesLock::~FilesLock() {
  OSCloseFile(fd_);
  OSEndCriticalSection(CS_FILES, kLabel, __LINE__);
}
