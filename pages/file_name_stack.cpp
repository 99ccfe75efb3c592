// File-name stacks in the request's memory group.
#include "pages/file_name_stack.h"

#include <unistd.h>

#include <cstring>

#include "foundation/foundation.h"
#include "pages/managed_file.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

// Keeps linked stacks of paths whose newest entry is the head, each with its split parts and the
// result of its stat. Pushing refuses a path that is already on the stack, so a non-zero result
// also tells the caller that the path was new. The same code serves the request's temporary files,
// which are pushed whether or not they exist and later deleted from the top down.
constexpr const char kLabel[] = "file";

void SplitInto(FileNameEntry *entry) {
  int drive = kFileNameSize, directory = kFileNameSize, name = kFileNameSize, extension = kFileNameSize;
  OSSplitPath(entry->Path, entry->Drive, &drive, entry->Directory, &directory, entry->Name, &name, entry->Extension,
              &extension);
}

}  // namespace

int TnxKovaPushFileName(HttpRequest *request, FileNameEntry **stack, const char *path, int pushMissing) {
  if (request == nullptr || stack == nullptr || path == nullptr) return 0;
  const size_t length = strlen(path);
  // The longest path taken has 259 characters, which leaves room for the NUL in Path.
  if (length == 0 || length >= kFileNameSize) return 0;
  for (FileNameEntry *node = *stack; node != nullptr; node = node->Next) {
    if (strcmp(node->Path, path) == 0) return 0;
  }
  struct stat status;
  int statResult = stat(path, &status);
  int32_t memoryLength = 0;
  // Memory files are asked about only after the disk has no such path, and not at all with
  // pushMissing, where a missing path is pushed anyway.
  if (statResult != 0 && !pushMissing && FindManagedMemoryFile(request, path, &memoryLength)) {
    // A tag file kept in memory is there as a file would be.
    memset(&status, 0, sizeof status);
    status.st_mode = S_IFREG | 0600;
    status.st_size = memoryLength;
    statResult = 0;
  }
  if (statResult != 0 && !pushMissing) return 0;
  FileNameEntry *entry = static_cast<FileNameEntry *>(TnxKovaCallocMemory(
      &request->WorkingSet->MemoryRoot, &request->MemoryGroup, 1, sizeof(FileNameEntry), kLabel, __LINE__));
  if (entry == nullptr) return 0;
  memcpy(entry->Path, path, length + 1);
  SplitInto(entry);
  entry->Status = status;
  entry->StatResult = statResult;
  entry->Next = *stack;
  *stack = entry;
  return statResult == 0 ? 1 : -1;
}

void TnxKovaPopFileName(HttpRequest *, FileNameEntry **stack) {
  if (stack == nullptr || *stack == nullptr) return;
  FileNameEntry *top = *stack;
  *stack = top->Next;
  TnxKovaFreeMemory(top, kLabel, __LINE__);
}

void RemoveFileName(HttpRequest *, FileNameEntry **stack, const char *path) {
  if (stack == nullptr || path == nullptr) return;
  // link addresses the pointer that leads to the node, so the head and a middle node are unlinked
  // alike. One match is enough, as pushing keeps paths unique within a stack.
  for (FileNameEntry **link = stack; *link != nullptr; link = &(*link)->Next) {
    if (strcmp((*link)->Path, path) == 0) {
      FileNameEntry *node = *link;
      *link = node->Next;
      TnxKovaFreeMemory(node, kLabel, __LINE__);
      return;
    }
  }
}

int CountFileNames(const FileNameEntry *stack) {
  int count = 0;
  for (; stack != nullptr; stack = stack->Next) ++count;
  return count;
}

int PushRequestTempFile(HttpRequest *request, const char *path) {
  // Both 1 and -1 count as pushed, so a path can be registered before its file is created. A path
  // already registered gives 0.
  return TnxKovaPushFileName(request, &request->TempFiles, path, 1) != 0 ? 1 : 0;
}

void DeleteRequestTempFiles(HttpRequest *request) {
  while (request->TempFiles != nullptr) {
    if (DebugCategory(DEBUG_FORM)) DebugOutput("DeleteTempFiles[%d]: %s\n", request->LogSocket, request->TempFiles->Path);
    // The file goes before the node, since popping frees the path. A failed unlink is passed over,
    // and the loop still empties the stack.
    unlink(request->TempFiles->Path);
    TnxKovaPopFileName(request, &request->TempFiles);
  }
}
