// What debug support calls in the file layer: the configuration base, the ctime text of
// now and the directory builder used by the ring writer.
#pragma once

// Fills buffer with the configuration base directory and returns it.
char *GetConfigurationBase(char *buffer, int capacity);
// The current local time in ctime form, ending in a line feed (a per-thread buffer).
const char *CurrentTimeText(void);
// Makes every missing directory of path's directory part; 0 when all exist.
int TnxKovaUnsafeBuildDirectoryEx(const char *path, int log);
