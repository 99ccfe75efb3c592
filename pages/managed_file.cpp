// Managed files. One list for the whole process, under CS_FORM: the stream limit is
// the process's, whatever instance a request belongs to.
#include "pages/managed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

// Gives requests more open files than the process has streams, by closing the oldest stream when
// the table is full and reopening it at its next use. Each file is a record on one list guarded by
// CS_FORM. Its State is 0 while usable, -1 once a read file's remaining bytes are all in its
// buffer, and otherwise the errno of a failed open. FillManagedFile is the centre: opening,
// reading and writing all go through it to get a stream. Files of mode "m" live in memory, stay
// listed after closing, and hand their bytes to the next reader of the same path.
constexpr const char kLabel[] = "file";
constexpr int kYieldEvery = 2500;

ManagedFile *g_files = nullptr;
// Grows with each Link, so a smaller Sequence means a file linked earlier; this is how the oldest
// stream is found.
uint32_t g_sequence = 0;

// Files are created owner-only from the start: outputs and copies hold the pages of
// one user.
FILE *OpenStream(const char *path, const char *mode) {
  int flags = O_CLOEXEC;
  const char *streamMode = "rb";
  if (mode[0] == 'r') {
    // A FIFO must not stall the request thread at open.
    flags |= O_RDONLY | O_NONBLOCK;
  } else if (mode[0] == 'a') {
    flags |= O_WRONLY | O_CREAT | O_APPEND;
    streamMode = "ab";
  } else {
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
    streamMode = "wb";
  }
  int fd = open(path, flags, 0600);
  if (fd < 0) return nullptr;
  FILE *stream = fdopen(fd, streamMode);
  if (stream == nullptr) {
    // The caller reads errno to learn why the open failed, and close could overwrite it.
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

// Atomic because OpenManagedFileOutsideLock reads it without holding CS_FORM.
std::atomic<ManagedStreamOpener> g_opener{OpenStream};

bool IsReadMode(const ManagedFile *file) { return file->Mode[0] == 'r'; }
bool IsMemory(const ManagedFile *file) { return file->Mode[0] == 'm'; }

// Makes a record that is not on the list yet. Zero-filled memory means no stream, offset 0 and
// State 0, so the first fill will open the file. A path or mode too long for its field gives NULL.
ManagedFile *NewRecord(HttpRequest *request, const char *path, const char *mode) {
  const size_t length = strlen(path);
  if (length >= kManagedPathSize || strlen(mode) >= sizeof(ManagedFile{}.Mode)) return nullptr;
  ManagedFile *file = static_cast<ManagedFile *>(TnxKovaCallocMemory(&request->WorkingSet->MemoryRoot,
                                                                     &request->MemoryGroup, 1, sizeof(ManagedFile),
                                                                     kLabel, __LINE__));
  if (file == nullptr) return nullptr;
  file->Request = request;
  memcpy(file->Path, path, length + 1);
  strcpy(file->Mode, mode);
  return file;
}

// The caller holds CS_FORM, or two threads could lose a record or share a number. The newest file
// stands at the head.
void Link(ManagedFile *file) {
  file->Sequence = ++g_sequence;
  file->Next = g_files;
  g_files = file;
}

void Unlink(ManagedFile *file) {
  for (ManagedFile **link = &g_files; *link != nullptr; link = &(*link)->Next) {
    if (*link == file) {
      *link = file->Next;
      break;
    }
  }
}

// Closes the stream of a record off the list and frees it with its bytes.
void FreeUnlinked(ManagedFile *file) {
  if (file->Stream != nullptr) fclose(file->Stream);
  if (file->Buffer != nullptr) TnxKovaFreeMemory(file->Buffer, kLabel, __LINE__);
  if (file->Memory != nullptr) TnxKovaFreeMemory(file->Memory, kLabel, __LINE__);
  TnxKovaFreeMemory(file, kLabel, __LINE__);
}

// Unlinks the record, closes its stream and frees it with its bytes.
void FreeRecord(ManagedFile *file) {
  Unlink(file);
  FreeUnlinked(file);
}

// The closed memory file of request under path, or NULL.
ManagedFile *FindKept(HttpRequest *request, const char *path) {
  // Matches the request as well as the path, so one request never picks up the tag file of
  // another. A memory file still being written is not Kept and is not found.
  for (ManagedFile *f = g_files; f != nullptr; f = f->Next) {
    if (f->Kept && f->Request == request && strcmp(f->Path, path) == 0) return f;
  }
  return nullptr;
}

bool AppendMemory(ManagedFile *file, const char *data, size_t length) {
  const size_t needed = static_cast<size_t>(file->MemoryLength) + length;
  if (needed > static_cast<size_t>(file->MemoryRoom)) {
    // Room starts at 256 and doubles: with 200 bytes held and 400 added, 600 are needed and the
    // room goes 256, 512, 1024. Doubling keeps the number of copies low over many small writes.
    size_t room = file->MemoryRoom > 0 ? static_cast<size_t>(file->MemoryRoom) : 256;
    while (room < needed) room *= 2;
    HttpRequest *request = file->Request;
    char *grown = static_cast<char *>(
        TnxKovaCallocMemory(&request->WorkingSet->MemoryRoot, &request->MemoryGroup, 1, room, kLabel, __LINE__));
    // The old bytes and lengths are still intact here, so a failed growth loses only the new data.
    if (grown == nullptr) return false;
    if (file->Memory != nullptr) {
      memcpy(grown, file->Memory, static_cast<size_t>(file->MemoryLength));
      TnxKovaFreeMemory(file->Memory, kLabel, __LINE__);
    }
    file->Memory = grown;
    file->MemoryRoom = static_cast<int32_t>(room);
  }
  memcpy(file->Memory + file->MemoryLength, data, length);
  file->MemoryLength = static_cast<int32_t>(needed);
  return true;
}

// A memory file that grew too large becomes the file of its path, as any tag file.
bool Spill(ManagedFile *file) {
  // The mode changes first, because FillManagedFile opens no stream for a memory file and passes
  // Mode to the opener. From here on the record counts as an ordinary write file.
  strcpy(file->Mode, "wb");
  if (FillManagedFile(file) != 0 || file->Stream == nullptr) return false;
  const size_t length = static_cast<size_t>(file->MemoryLength);
  // The bytes gathered so far go out before the caller writes its new data, which keeps the file
  // in order.
  const bool written = length == 0 || fwrite(file->Memory, 1, length, file->Stream) == length;
  if (file->Memory != nullptr) TnxKovaFreeMemory(file->Memory, kLabel, __LINE__);
  file->Memory = nullptr;
  file->MemoryLength = file->MemoryRoom = 0;
  return written;
}

// Closes the stream of the oldest open read file, else of the oldest open write
// file (whose next open then appends). False when no stream is open.
bool CloseOldestStream(const ManagedFile *except) {
  ManagedFile *oldest = nullptr;
  // Read files go first because they resume without loss from FileOffset; write files are touched
  // only when no read stream is left.
  for (int pass = 0; pass < 2 && oldest == nullptr; ++pass) {
    const bool wantRead = pass == 0;
    for (ManagedFile *f = g_files; f != nullptr; f = f->Next) {
      // Skips the file that needs the room, and records without a stream, as closing those would
      // free nothing.
      if (f == except || f->Stream == nullptr || IsReadMode(f) != wantRead) continue;
      if (oldest == nullptr || f->Sequence < oldest->Sequence) oldest = f;
    }
  }
  if (oldest == nullptr) return false;
  fclose(oldest->Stream);
  oldest->Stream = nullptr;
  // The next open with "w" would empty the file, so the mode becomes append and the bytes already
  // written stay.
  if (oldest->Mode[0] == 'w') strcpy(oldest->Mode, "a");
  if (DebugCategory(DEBUG_FORM)) DebugOutput("FillManagedFile: closed %s for room\n", oldest->Path);
  return true;
}

}  // namespace

void SetManagedStreamOpener(ManagedStreamOpener opener) { g_opener.store(opener != nullptr ? opener : OpenStream); }

// Runs under CS_FORM, which the caller takes, as it searches and changes the list. A file that
// can't be opened still gives a record, with the error in State; NULL means bad arguments or no
// memory.
ManagedFile *OpenManagedFile(HttpRequest *request, const char *path, const char *mode) {
  if (request == nullptr || path == nullptr || mode == nullptr) return nullptr;
  MemoryRoot *root = &request->WorkingSet->MemoryRoot;
  ManagedFile *file = NewRecord(request, path, mode);
  if (file == nullptr) return nullptr;
  if (IsReadMode(file)) {
    if (ManagedFile *kept = FindKept(request, path)) {
      // The tag file written to memory: its bytes are the whole file.
      file->Buffer = reinterpret_cast<unsigned char *>(kept->Memory);
      file->BufferSize = file->BytesInBuffer = kept->MemoryLength;
      // Marks the buffer as the whole file, so no stream is opened for it.
      file->State = -1;
      // The buffer now owns these bytes; without this, freeing the kept record would free them
      // under the reader.
      kept->Memory = nullptr;
      FreeRecord(kept);
      Link(file);
      return file;
    }
    // Allocated before the record is linked, so a failure needs no unlinking.
    file->Buffer = static_cast<unsigned char *>(
        TnxKovaCallocMemory(root, &request->MemoryGroup, 1, kManagedBufferSize, kLabel, __LINE__));
    if (file->Buffer == nullptr) {
      TnxKovaFreeMemory(file, kLabel, __LINE__);
      return nullptr;
    }
    file->BufferSize = kManagedBufferSize;
  }
  Link(file);
  FillManagedFile(file);
  return file;
}

ManagedFile *OpenManagedMemoryFile(HttpRequest *request, const char *path) {
  if (request == nullptr || path == nullptr) return nullptr;
  ManagedFile *file = NewRecord(request, path, "m");
  if (file != nullptr) Link(file);
  return file;
}

// Drops a closed memory file that nobody will read. It searches the list without taking CS_FORM,
// so the caller must hold it.
void DiscardManagedMemoryFile(HttpRequest *request, const char *path) {
  if (request == nullptr || path == nullptr) return;
  if (ManagedFile *kept = FindKept(request, path)) FreeRecord(kept);
}

bool ManagedWriteLocked(ManagedFile *file, const char *data, size_t length) {
  // A State other than 0 is an earlier failed open, and every later write to that file fails too.
  // A closed memory file takes no more bytes.
  if (file == nullptr || data == nullptr || length == 0 || IsReadMode(file) || file->State != 0 || file->Kept) {
    return false;
  }
  if (IsMemory(file)) {
    // A total of exactly the limit still stays in memory; one byte more moves the file to disk,
    // and the new data then follows through the stream below.
    if (static_cast<size_t>(file->MemoryLength) + length <= static_cast<size_t>(kManagedMemoryLimit)) {
      return AppendMemory(file, data, length);
    }
    if (!Spill(file)) return false;
  }
  // This reopens the stream if it was closed to make room since the last write.
  if (FillManagedFile(file) != 0 || file->Stream == nullptr) return false;
  return fwrite(data, 1, length, file->Stream) == length;
}

// Does the slow open and first read without CS_FORM, so other requests are not held up by the
// disk. It falls back to the locked way when the list itself is needed.
ManagedFile *OpenManagedFileOutsideLock(HttpRequest *request, const char *path, const char *mode) {
  if (request == nullptr || path == nullptr || mode == nullptr) return nullptr;
  auto locked = [&] {
    OSCriticalSection(CS_FORM, kLabel, __LINE__);
    ManagedFile *file = OpenManagedFile(request, path, mode);
    OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
    return file;
  };
  // A stream opener that tests put in counts the list, so it runs under the lock; a
  // file of this request kept in memory is taken there too.
  if (g_opener.load() != OpenStream || mode[0] == 'm' || (mode[0] == 'r' && FindManagedMemoryFile(request, path, nullptr))) {
    return locked();
  }
  ManagedFile *file = NewRecord(request, path, mode);
  if (file == nullptr) return nullptr;
  if (IsReadMode(file)) {
    file->Buffer = static_cast<unsigned char *>(TnxKovaCallocMemory(&request->WorkingSet->MemoryRoot,
                                                                    &request->MemoryGroup, 1, kManagedBufferSize,
                                                                    kLabel, __LINE__));
    if (file->Buffer == nullptr) {
      FreeUnlinked(file);
      return nullptr;
    }
    file->BufferSize = kManagedBufferSize;
  }
  // Off the list nobody else touches the record: the open and the first fill need no lock.
  file->Stream = OpenStream(file->Path, file->Mode);
  if (file->Stream == nullptr) {
    // An errno of 0 would leave State at 0, which means usable, so EIO stands in for it.
    const int error = errno != 0 ? errno : EIO;
    if (error == EMFILE || error == ENFILE) {
      // A full stream table is met by closing another file, under the lock.
      FreeUnlinked(file);
      return locked();
    }
    file->State = error;
  } else {
    // With a stream already open this never reaches the search for an old stream to close, so the
    // shared list is not touched.
    FillManagedFile(file);
  }
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  Link(file);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return file;
}

void CloseManagedFileOutsideLock(ManagedFile **variable) {
  if (variable == nullptr || *variable == nullptr) return;
  ManagedFile *file = *variable;
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  // A memory file must stay on the list for its later reader, so it is only marked closed, still
  // under the lock.
  if (IsMemory(file)) {
    CloseManagedFile(variable);
    OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
    return;
  }
  // Once off the list, the record cannot be chosen by CloseOldestStream, which might otherwise
  // close the same stream at the same time.
  Unlink(file);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  *variable = nullptr;
  // Off the list again: the close and its flush need no lock.
  FreeUnlinked(file);
}

// Makes the file ready for the next read or write. For a read file it returns the number of unread
// bytes, with 0 for the end or a failed open; for a write file it returns 0 when ready, else the
// error. Listed files need CS_FORM held.
int FillManagedFile(ManagedFile *file) {
  if (file == nullptr) return 0;
  if (IsMemory(file)) return file->State;
  // A second turn happens only after another stream was closed. Each turn uses up one such stream,
  // so the loop ends when the open succeeds or none is left.
  for (;;) {
    int error = 0;
    if (file->Stream == nullptr && file->State == 0) {
      file->Stream = g_opener.load()(file->Path, file->Mode);
      if (file->Stream == nullptr) {
        error = errno != 0 ? errno : EIO;
        if (IsReadMode(file)) file->BytesInBuffer = file->ReadPosition = 0;
        file->WriteCount = 0;
      }
    }
    if (file->Stream != nullptr || (IsReadMode(file) && file->State == -1)) {
      if (!IsReadMode(file)) {
        // WriteCount counts calls, not bytes: calls 2500, 5000 and so on pass through OSSleep(0).
        if (++file->WriteCount % kYieldEvery == 0) OSSleep(0);
        return file->State;
      }
      // Unread bytes are kept, and at State -1 nothing is left to fetch, so this gives 0 once the
      // buffer is used up.
      if (file->ReadPosition < file->BytesInBuffer || file->State == -1) return file->BytesInBuffer - file->ReadPosition;
      size_t got = 0;
      // The stream may have been closed for room and reopened at the start of the file, so every
      // refill seeks to where the last one ended.
      if (fseek(file->Stream, file->FileOffset, SEEK_SET) == 0) {
        got = fread(file->Buffer, 1, static_cast<size_t>(file->BufferSize), file->Stream);
      }
      file->BytesInBuffer = static_cast<int32_t>(got);
      file->ReadPosition = 0;
      file->FileOffset += static_cast<int32_t>(got);
      // A short read means the end, so the stream is given back at once and the rest is served
      // from the buffer. A file that exactly fills the buffer needs one more fill, which gets 0
      // bytes and ends it.
      if (got < static_cast<size_t>(file->BufferSize)) {
        fclose(file->Stream);
        file->Stream = nullptr;
        file->State = -1;
      }
      return file->BytesInBuffer;
    }
    if (file->State != 0) return IsReadMode(file) ? 0 : file->State;
    // Only a full stream table is met by closing another file; any other failure
    // (a missing file, no right) is final at once.
    if (error == EMFILE || error == ENFILE) {
      OSSleep(0);
      if (CloseOldestStream(file)) continue;
    }
    // The error is kept, so later calls return without trying the open again.
    file->State = error;
    return IsReadMode(file) ? 0 : file->State;
  }
}

void CloseManagedFile(ManagedFile **variable) {
  if (variable == nullptr || *variable == nullptr) return;
  ManagedFile *file = *variable;
  *variable = nullptr;
  // A memory file stays, closed, until its path is opened for reading.
  if (IsMemory(file) && !file->Kept) {
    file->Kept = 1;
    return;
  }
  // Ordinary files end here, and so does a memory file that was already closed once.
  FreeRecord(file);
}

void CloseRequestManagedFiles(HttpRequest *request) {
  ManagedFile **link = &g_files;
  while (*link != nullptr) {
    if ((*link)->Request == request) {
      // Freeing unlinks the record, so *link already holds the next one and must not be advanced.
      // Closed memory files that were never read go here too.
      FreeRecord(*link);
    } else {
      link = &(*link)->Next;
    }
  }
  // TagFile may point at a record just freed.
  if (request != nullptr) request->TagFile = nullptr;
}

int ManagedGetcLocked(ManagedFile *file) {
  if (file == nullptr || !IsReadMode(file)) return -1;
  if (file->ReadPosition >= file->BytesInBuffer && FillManagedFile(file) <= 0) return -1;
  if (file->ReadPosition >= file->BytesInBuffer) return -1;
  // Bytes come back as 0 to 255, so a byte 0xFF is not mistaken for the -1 of the end.
  return file->Buffer[file->ReadPosition++];
}

void ManagedUngetcLocked(ManagedFile *file, int byte) {
  if (file == nullptr || file->ReadPosition <= 0 || byte < 0) return;
  // Only the byte just read can be given back. That always works right after a read, because a
  // refill happens before a byte is taken and the position is then at least 1.
  if (file->Buffer[file->ReadPosition - 1] == static_cast<unsigned char>(byte)) --file->ReadPosition;
}

int ManagedGetc(ManagedFile *file) {
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  int byte = ManagedGetcLocked(file);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return byte;
}

void ManagedUngetc(ManagedFile *file, int byte) {
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  ManagedUngetcLocked(file, byte);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
}

bool ManagedWrite(ManagedFile *file, const char *data, size_t length) {
  if (file == nullptr || data == nullptr || length == 0) return false;
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  const bool written = ManagedWriteLocked(file, data, length);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return written;
}

bool FindManagedMemoryFile(HttpRequest *request, const char *path, int32_t *length) {
  if (request == nullptr || path == nullptr) return false;
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  const ManagedFile *kept = FindKept(request, path);
  // length is written only when the file is found; otherwise the caller's value stays.
  if (kept != nullptr && length != nullptr) *length = kept->MemoryLength;
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return kept != nullptr;
}

bool ManagedPuts(ManagedFile *file, const char *text) {
  return text != nullptr && ManagedWrite(file, text, strlen(text));
}

int CountManagedFiles() {
  int count = 0;
  for (ManagedFile *f = g_files; f != nullptr; f = f->Next) ++count;
  return count;
}

// Counts records that hold a stream at this moment; files closed for room, read to the end or kept
// in memory add nothing. Like CountManagedFiles it takes no lock.
int CountOpenManagedStreams() {
  int count = 0;
  for (ManagedFile *f = g_files; f != nullptr; f = f->Next) count += f->Stream != nullptr ? 1 : 0;
  return count;
}
