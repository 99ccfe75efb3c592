// The fixed texts of the debug tags as a page reads them, for the tests that check
// their output byte for byte.
#pragma once

#include <string>
#include <vector>

namespace kovatest {

// Ends each element with a CRLF pair, the last one included: {"a", "b"} gives "a\r\nb\r\n", and an
// empty list gives an empty string.
inline std::string CrLfLines(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\r\n";
  return text;
}

inline const std::string kReservedNotice =
    "<!=ReservedTag>This is a reserved tag for internal use only.<!/ReservedTag>\r\n";
// Has no line end, unlike the notice above, so a comparison must not expect one.
inline const std::string kAccessDeniedText = "</pre>ACCESS DENIED - Administrator login required.<pre>";

// Each element is one output line, so the text starts "function
// ObjectMemoryRoot(\r\nTotalMemory,\r\n". Joining or splitting elements keeps the script's meaning
// but changes its bytes, and the comparison fails.
inline const std::string kMemoryObjectConstructor = CrLfLines({
    "function ObjectMemoryRoot(", "TotalMemory,", "FreeMemory)", "{", "this.TotalMemory = TotalMemory;",
    "this.FreeMemory = FreeMemory;", "}", "MemoryRoot = new Array();", "var MemoryRootCount = 0;",
    "function ObjectMemoryPool(", "Root,", "Pool,", "MemoryGroup,", "PoolSize,", "LargestSize,", "Name)", "{",
    "this.Root = Root;", "this.Pool = Pool;", "this.MemoryGroup = MemoryGroup;", "this.PoolSize = PoolSize;",
    "this.LargestSize = LargestSize;", "this.Name = Name;", "}", "MemoryPool = new Array();",
    "var MemoryPoolCount = 0;",
});

// The array is ActiveHTTPRequest but its counter is ActiveRequestCount; the names differ in the
// expected output too.
inline const std::string kActiveRequestConstructor = CrLfLines({
    "function ObjectActiveHTTPRequest(", "Socket,", "MemoryGroup,", "FullUri,", "BytesReceived,", "File,", "Line,",
    "Time)", "{", "this.Socket = Socket;", "this.MemoryGroup = MemoryGroup;", "this.FullUri = FullUri;",
    "this.BytesReceived = BytesReceived;", "this.File = File;", "this.Line = Line;", "this.Time = Time;", "}",
    "ActiveHTTPRequest = new Array();", "var ActiveRequestCount = 0;",
});

}  // namespace kovatest
