// The value of a client's request header: a name prefix without case, the first match,
// and "" for no match or no value.
#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/header_table.h"
#include "services/client_headers.h"
#include "services/http_client.h"

namespace {

// Fills a request header table with two names that differ only in case and one entry without a
// value, then looks names up through GetClientHeaderValue. "Tarnex" fits three entries and must
// give "admin", the first one added, while "Tarnex-WBEM-F" passes over the user name to reach
// "NoCookie".
TEST(ClientHeaders, FirstPrefixMatchWithoutCase) {
  MemoryRoot root = 0;
  PoolGroup group = kNewGroup;
  HttpClient client{};
  AddHeaderEntry(&root, &group, &client.RequestHeaders, "Tarnex-WBEM-UserName", "admin", HEADER_APPEND);
  AddHeaderEntry(&root, &group, &client.RequestHeaders, "Tarnex-WBEM-Flags", "NoCookie", HEADER_APPEND);
  AddHeaderEntry(&root, &group, &client.RequestHeaders, "tarnex-wbem-username", "second", HEADER_APPEND);
  // A null value must read as "", so callers cannot tell it from a missing header.
  AddHeaderEntry(&root, &group, &client.RequestHeaders, "Empty", nullptr, HEADER_APPEND);
  struct Case {
    const char *name;
    const char *value;
  } cases[] = {
      {"TARNEX-WBEM-USERNAME", "admin"}, {"Tarnex-WBEM-F", "NoCookie"}, {"Tarnex", "admin"},
      {"Cookie", ""},                    {"Empty", ""},                 {"Tarnex-WBEM-UserNameX", ""},
  };
  for (const Case &c : cases) EXPECT_STREQ(GetClientHeaderValue(&client, c.name), c.value) << c.name;
  // A null client or name is answered with "" too.
  EXPECT_STREQ(GetClientHeaderValue(nullptr, "Cookie"), "");
  EXPECT_STREQ(GetClientHeaderValue(&client, nullptr), "");
  TnxKovaFreePools(root, "test", __LINE__);
}

}  // namespace
