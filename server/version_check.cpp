// KOVAVerifyVersion: the interface version of this library and of each export.
#include <cstdint>

#include "foundation/debug.h"
#include "server/lifecycle.h"
#include "tnxkova/lifecycle.h"

namespace {

// Answers whether this library is new enough for a caller, first as a whole and then for one named
// export. Versions are compared as single combined numbers, and the export's version comes from a
// fixed table searched by name. The caller's major and minor are both input and output: they carry
// the wanted version in, and on a version failure they carry back the version that explains it.
struct ExportVersion {
  const char *Name;
  unsigned Major;
  unsigned Minor;
};

// The version of the interface that introduced each export.
constexpr ExportVersion kExportVersions[] = {
    {"KOVAVerifyVersion", 1, 2},        {"KOVABlockUnload", 1, 1},
    {"KOVAAllowUnload", 1, 1},          {"KOVAStartupHTTPServer", 1, 1},
    {"KOVARegisterArchive", 1, 3},      {"KOVAUninstall", 1, 3},
    {"KOVARegisterIsapiExtension", 1, 1}, {"KOVAShutdownHTTPServer", 1, 1},
    {"KOVAWaitForShutdown", 1, 1},      {"KOVASignalShutdown", 1, 1},
    {"KOVASetIsapiStackSize", 1, 1},    {"KOVAStatusUpdate", 1, 2},
    {"KOVAExportHtmlTags", 1, 3},       {"KOVAClientGetUrl", 1, 1},
    {"KOVAClientPostUrl", 1, 2},        {"KOVAClientPostUrlEx", 1, 2},
    {"KOVAGetSystemName", 1, 2},        {"KOVAClientState", 1, 1},
    {"KOVAClientStatus", 1, 1},         {"KOVAClientError", 1, 1},
    {"KOVAClientHeader", 1, 1},         {"KOVAClientCacheFileName", 1, 1},
    {"KOVAClientContentLength", 1, 1},  {"KOVAClientCacheLength", 1, 1},
    {"KOVAClientCacheBuffer", 1, 1},    {"KOVAClientGetUserObject", 1, 1},
    {"KOVAClientWhichHeader", 1, 2},    {"KOVAClientUpdateHeader", 1, 2},
    {"KOVAClientSendBytes", 1, 2},      {"KOVAClientDisableProxy", 1, 2},
    {"KOVAClientDisableCookie", 1, 2},  {"OSSplitPath", 1, 2},
    {"OSMakePath", 1, 2},               {"OSFindFirstFile", 1, 2},
    {"OSFindNextFile", 1, 2},           {"OSFindClose", 1, 2},
};
// Adding or removing a row means changing this count as well.
static_assert(sizeof kExportVersions / sizeof kExportVersions[0] == 36);

// 64-bit, so that a huge major number cannot wrap around to an old version.
constexpr uint64_t Combined(uint64_t major, uint64_t minor) { return major * 1000 + minor; }

}  // namespace

int KOVAVerifyVersion(unsigned *major, unsigned *minor, const char *name) {
  // A missing pointer counts as 0, which asks for nothing. The values are copied first because the
  // failure paths overwrite the caller's variables.
  const unsigned want_major = major ? *major : 0;
  const unsigned want_minor = minor ? *minor : 0;
  const uint64_t own = Combined(KOVA_INTERFACE_MAJOR, KOVA_INTERFACE_MINOR);
  // This test comes before the name lookup, so a version that is too high is reported even when
  // the name is unknown. Version 1.3 combines to 1003, and an equal version passes.
  if (Combined(want_major, want_minor) > own) {
    if (DebugCategory(DEBUG_STARTUP))
      DebugOutput("%s: is %d.%d need %u.%u\n", "KOVAVerifyVersion", KOVA_INTERFACE_MAJOR, KOVA_INTERFACE_MINOR,
                  want_major, want_minor);
    if (major) *major = KOVA_INTERFACE_MAJOR;
    if (minor) *minor = KOVA_INTERFACE_MINOR;
    return KOVA_VERSION_LIBRARY_OLDER;
  }
  // Without a name only the library's own version is checked.
  if (!name) return KOVA_VERSION_OK;
  for (const ExportVersion &row : kExportVersions) {
    if (!EqualNoCase(row.Name, name)) continue;
    // Compares the export's version with the library's, not with the one the caller asked for.
    if (Combined(row.Major, row.Minor) > own) {
      if (DebugCategory(DEBUG_STARTUP))
        DebugOutput("%s: %s is %d.%d need %u.%u\n", "KOVAVerifyVersion", row.Name, KOVA_INTERFACE_MAJOR,
                    KOVA_INTERFACE_MINOR, row.Major, row.Minor);
      // Here the caller gets the version the export needs, whereas the earlier failure hands back
      // the library's own.
      if (major) *major = row.Major;
      if (minor) *minor = row.Minor;
      return KOVA_VERSION_EXPORT_NEWER;
    }
    return KOVA_VERSION_OK;
  }
  // As on success, major and minor keep the caller's values.
  return KOVA_VERSION_NO_SUCH_EXPORT;
}
