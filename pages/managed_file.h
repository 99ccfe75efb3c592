// Managed files: the page engine's open files, which remember path, mode and position
// so that any of them can be closed when the process runs out of streams and reopened
// later where it stopped; the byte reader and the output writer on top of them.
#pragma once

#include <cstdint>
#include <cstdio>

struct HttpRequest;

constexpr int kManagedPathSize = 260;
constexpr int kManagedBufferSize = 8192;

struct ManagedFile {
  ManagedFile *Next;  // the process-wide list, newest first
  HttpRequest *Request;
  char Path[kManagedPathSize];
  uint32_t Sequence;  // a lower number is an older file
  unsigned char *Buffer;  // read mode only
  int32_t BufferSize;
  int32_t BytesInBuffer;
  int32_t ReadPosition;
  char Mode[8];  // "rb", "wb", or "a" once a write file was closed for room
  int32_t FileOffset;  // where the next fill starts reading
  int32_t WriteCount;
  FILE *Stream;  // NULL while closed
  int32_t State;  // 0, -1 at end of file (read mode), or the errno of an open that failed for good
  // A tag file kept in memory (write mode "m"): its bytes in the request's group, and
  // whether it was closed, so that the next read open of its path takes them instead
  // of a file. It goes to the disk only when it grows past kManagedMemoryLimit.
  char *Memory;
  int32_t MemoryLength;
  int32_t MemoryRoom;
  int32_t Kept;
};

// The largest tag output kept in memory.
constexpr int kManagedMemoryLimit = 32768;

// All of these are called with CS_FORM held.
// A new record at the head of the list, opened at once; NULL when memory is short or
// the path does not fit. The record is returned even when the open failed (State).
ManagedFile *OpenManagedFile(HttpRequest *request, const char *path, const char *mode);
// A tag file of request under path, written to memory: no file is made unless it grows
// past kManagedMemoryLimit. Once closed, a read open of the same path by the same
// request reads those bytes (once), and the record goes.
ManagedFile *OpenManagedMemoryFile(HttpRequest *request, const char *path);
// Drops what a closed memory file of request under path still holds (never read).
void DiscardManagedMemoryFile(HttpRequest *request, const char *path);
// Write mode: appends data to the stream or the memory; false when nothing could be
// written.
bool ManagedWriteLocked(ManagedFile *file, const char *data, size_t length);
// Read mode: the unread bytes now in the buffer (0 at end or when it cannot be
// opened). Write mode: the state (0 when the stream is open or the file in memory).
int FillManagedFile(ManagedFile *file);
// Closes the stream, unlinks and frees the record, and clears the variable.
void CloseManagedFile(ManagedFile **file);
// Closes every file that request still owns.
void CloseRequestManagedFiles(HttpRequest *request);
// Unlocked forms of the byte reader, for callers that hold CS_FORM for longer.
int ManagedGetcLocked(ManagedFile *file);
void ManagedUngetcLocked(ManagedFile *file, int byte);

// These take CS_FORM themselves.
// OpenManagedFile and CloseManagedFile with the file system's work outside CS_FORM: the
// stream is opened (and a read file's first part read) before the record joins the
// list, and closed after it left it. A full stream table is met under the lock.
ManagedFile *OpenManagedFileOutsideLock(HttpRequest *request, const char *path, const char *mode);
void CloseManagedFileOutsideLock(ManagedFile **file);
// Whether a closed memory file of request stands at path; length receives its size.
bool FindManagedMemoryFile(HttpRequest *request, const char *path, int32_t *length);
int ManagedGetc(ManagedFile *file);
void ManagedUngetc(ManagedFile *file, int byte);
// Writes a non-empty text to a write-mode file whose state is 0; false when nothing
// could be written.
bool ManagedPuts(ManagedFile *file, const char *text);
bool ManagedWrite(ManagedFile *file, const char *data, size_t length);

// Tests replace the open of a stream to meet a full stream table; NULL restores it.
using ManagedStreamOpener = FILE *(*)(const char *path, const char *mode);
void SetManagedStreamOpener(ManagedStreamOpener opener);
// The number of records on the list, and of those with an open stream (tests).
int CountManagedFiles();
int CountOpenManagedStreams();
