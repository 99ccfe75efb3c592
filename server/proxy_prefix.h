// The instance prefix "/Proxy/a_b_c_d/port" at the start of a URL: the instance that
// serves what follows it.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest prefix that counts: it must fit the 60-byte Redirect field.
constexpr size_t kMaxProxyPrefix = 59;

// Length of the instance prefix at the start of `text`, 0 when there is none. When a
// path follows the prefix and both pointers are given, `address` receives the four
// numbers in text order (network byte order) and `port` the port.
size_t ParseProxyRedirect(const char *text, uint32_t *address, uint16_t *port);
