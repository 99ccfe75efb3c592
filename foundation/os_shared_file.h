// The open-with-wait of every shared file of the system (configuration file,
// extension files, users file, cookie file): the Windows sharing modes as flock locks,
// retried while another holder blocks the file.
#pragma once

// Sharing modes.
enum SharedFileShare {
  SH_DENYRW = 0x10,  // unshared: an exclusive lock
  SH_DENYWR = 0x20,  // others may read: a shared lock
  SH_DENYNO = 0x40,  // shared with everybody: no lock
};

// Opens `path` with the open(2) `flags` and takes the lock of `share`. O_TRUNC is
// applied only once the lock is held; new files are created 0600 whatever
// `permission` asks. A missing file without O_CREAT, or an existing one with
// O_CREAT|O_EXCL, fails at once; any other failure is retried every 10 ms until
// `seconds` whole seconds have passed (0: one try). Result: the descriptor, or -1
// with errno set.
int TnxKovaOpenSharedFileWithWait(const char *path, int flags, int share, int permission, int seconds);
