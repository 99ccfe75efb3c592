/* The check list: an extension asks where files of given names exist on the machine's
   fixed volumes, and with which version information. KOVACheckList blocks the calling
   thread until one search thread of the instance has walked every fixed volume once
   round since the request arrived; for each file found the callback is called, and reads
   the file through the accessors below (valid only inside the callback).

   Each volume is walked within its own device (a fixed volume mounted inside another is
   walked as its own root); links, FIFOs, devices and sockets are compared by name but
   never entered. AbsoluteName is the file's real path: the directory and the name as
   found, '/' separated, letter case kept. Names are compared without case. */
#ifndef TNXKOVA_CHECKLIST_H
#define TNXKOVA_CHECKLIST_H

#include <stddef.h>
#include <stdint.h>

#include "tnxkova/export.h"
#include "tnxkova/lifecycle.h"

KOVA_EXTERN_C_BEGIN

/* One name to look for (a name with extension; a leading directory is ignored) and a
   value the caller gets back for it. The request keeps its own copy of the list. */
typedef struct FileNode {
  struct FileNode *Next;
  const char *Name;
  uintptr_t UserValue;
} FileNode;

#ifdef __cplusplus
static_assert(sizeof(FileNode) == 24, "FileNode keeps its natural x86-64 layout");
#else
_Static_assert(sizeof(FileNode) == 24, "FileNode keeps its natural x86-64 layout");
#endif

/* States of a request, as KOVACheckListState reports them. */
#define CHECKLIST_STATE_QUEUED 0     /* just queued: answering 3001 abandons the request */
#define CHECKLIST_STATE_FOUND 1      /* a matching file: answering 0 aborts the request */
#define CHECKLIST_STATE_COMPLETE 3   /* the walk went once round (answer ignored) */
#define CHECKLIST_STATE_ABORTED 3001 /* aborted by the callback, or the instance shut down */

/* Selectors of KOVAGetFileInfo; numbers come back in the pointer-sized result. */
enum FileInfoSelector {
  FILEINFO_WRITE_TIME = 0,
  FILEINFO_FILE_SIZE = 1,
  FILEINFO_ATTRIBUTES = 2,
  FILEINFO_ABSOLUTE_NAME = 3,
  FILEINFO_COMPANY_NAME = 4,
  FILEINFO_FILE_DESCRIPTION = 5,
  FILEINFO_FILE_VERSION = 6,
  FILEINFO_INTERNAL_NAME = 7,
  FILEINFO_LEGAL_COPYRIGHT = 8,
  FILEINFO_ORIGINAL_FILE_NAME = 9,
  FILEINFO_PRODUCT_NAME = 10,
  FILEINFO_PRODUCT_VERSION = 11,
  FILEINFO_CHECKSUM = 12,
  FILEINFO_LANGUAGE = 13,
  FILEINFO_FILE_STATUS = 14
};

/* Called on the search thread (or, for state 0, on the caller's) with no lock held. */
typedef int (*CheckListCallback)(WorkingSet *ws);

/* Queues a request for the names of list and returns when it ends: complete, aborted, or
   at shutdown. A NULL callback or an empty list returns at once; a node without a name is
   skipped. The callback sees state 0 only when the search thread was not yet running. */
KOVA_API void KOVACheckList(WorkingSet *ws, FileNode *list, CheckListCallback callback, void *userObject);

/* Accessors of the current request; without one they answer 0 or NULL. */
KOVA_API int KOVACheckListState(WorkingSet *ws);
KOVA_API int KOVACheckListError(WorkingSet *ws);
KOVA_API void *KOVAGetCheckListUserObject(WorkingSet *ws);
/* The user value of the node that matched the file just found; at state 0 the first
   node's. 0 at state 3. */
KOVA_API uintptr_t KOVAGetFileNode(WorkingSet *ws);
/* The file just found: times, size and attributes as the find record gives them
   (zero-extended), texts as pointers valid during the callback, NULL when the file has
   no version resource. Selectors 12 and 14 give 0; any other unknown one NULL. */
KOVA_API intptr_t KOVAGetFileInfo(WorkingSet *ws, int selector);

KOVA_EXTERN_C_END

#endif
