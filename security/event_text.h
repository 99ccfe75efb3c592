// Texts from requests and files as they go into event-log arguments: a byte below
// 0x20 or 0x7F would forge a line of its own, so each becomes '?'.
#pragma once

#include <string>

inline std::string EventText(const char *text) {
  std::string out = text != nullptr ? text : "";
  for (char &c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}
