// The start-up check of the agent's home-page files: which copies in the base's
// "homepage" directory are outdated by the agent's own files, kept in the instance's
// refresh list for the page lookup.
#pragma once

#include <ctime>

#include "foundation/pool_types.h"

struct WorkingSet;

// Mode bits of a [HomePageFiles] record.
enum HomePageMode {
  HOMEPAGE_ALWAYS = 0x1,
  HOMEPAGE_NEWER = 0x2,
  HOMEPAGE_VERSION = 0x4,
};

// Checks every [HomePageFiles] record: "<ExtensionBase>/<name>" against
// "<base>/homepage/<name>", with the instance's base, where the page lookup searches.
void ExamineHomePageFiles(WorkingSet *ws);
// Checks every file that source matches against the copy at homePage.
void ExamineHomePageFile(WorkingSet *ws, const char *source, const char *homePage, int mask);
// True when the source's "<!DOCVERSION" is higher than the copy's, whenEqual for equal
// versions; true when only the source opens, false when it does not.
bool CheckHomePageVersion(MemoryRoot *root, PoolGroup *group, const char *source, const char *homePage,
                          bool whenEqual);
// Pushes an entry for path with the copy's time; nothing for a time of 0.
void AddHomePageRefresh(WorkingSet *ws, const char *path, time_t time);
// The "\"%d.%d\"" version behind "<!DOCVERSION" (and white space) in text; 0.0 when
// there is no marker or it does not parse.
void ReadDocumentVersion(const char *text, int *major, int *minor);
