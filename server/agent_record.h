// The agent configuration's records: one AgentRecord per registered extension (and the
// "NonKOVA" pseudo-agent), each with the ini files found in its directories and the
// [CommonHomePage] values read from them. WorkingSet::AgentConfiguration holds the
// first record; the list is read and replaced under CS_SERVER.
#pragma once

struct TrustListEntry;

struct AgentIniFile {
  AgentIniFile *Next;
  char FileName[260];  // without directory
  // [CommonHomePage] values, each owned by the record, null until read.
  char *Name;
  char *Description;
  char *Version;
  char *NavigationFile;
  char *HelpContents;
  char *HelpIndex;
  char *HelpSearch;

  // Kept by this implementation behind the record's own fields.
  // The directory the file was found in; null or empty when not recorded.
  char *Directory;
};

struct AgentRecord {
  AgentRecord *Next;
  char Name[260];     // the extension's name
  char UrlBase[260];  // the extension's URL base, a directory
  AgentIniFile *IniFiles;
  TrustListEntry *TrustList;  // used on the first record only
};
