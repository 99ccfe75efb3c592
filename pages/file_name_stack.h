// The per-request stacks of file names: the forms being interpreted (the recursion
// guard) and the temporary files deleted when the request ends.
#pragma once

#include <sys/stat.h>

struct HttpRequest;

constexpr int kFileNameSize = 260;

struct FileNameEntry {
  FileNameEntry *Next;
  char Path[kFileNameSize];
  char Drive[kFileNameSize];
  char Directory[kFileNameSize];
  char Name[kFileNameSize];
  char Extension[kFileNameSize];
  struct stat Status;
  int StatResult;  // 0 when the file exists
};

// 1 when the file exists and was pushed, -1 when it is missing and was pushed because
// pushMissing is set, 0 when not pushed (the same path already on the stack, a
// missing file without pushMissing, a path of 260 characters or more, no memory).
// Linux names keep their case: paths compare exactly.
int TnxKovaPushFileName(HttpRequest *request, FileNameEntry **stack, const char *path, int pushMissing);
// Pops and frees the top node; an empty stack is left alone.
void TnxKovaPopFileName(HttpRequest *request, FileNameEntry **stack);
// Unlinks and frees the node of path wherever it stands.
void RemoveFileName(HttpRequest *request, FileNameEntry **stack, const char *path);
// The number of nodes (tests, the nesting limit).
int CountFileNames(const FileNameEntry *stack);
// The temporary-file entries of the server's hooks: push (pushMissing 1), and delete
// every file on the stack, popping it.
int PushRequestTempFile(HttpRequest *request, const char *path);
void DeleteRequestTempFiles(HttpRequest *request);
