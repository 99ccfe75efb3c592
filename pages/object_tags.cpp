// JavaScript object tags. Lists that CS_SERVER guards are copied under it and printed
// after it is left: printing takes CS_FORM, which comes before CS_SERVER.
#include "pages/object_tags.h"

#include <netdb.h>

#include <cstring>
#include <vector>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/working_set.h"

int ObjectIpAddresses(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (ecb == nullptr || print == nullptr) return 0;
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  print(ecb, "%s",
        "function ObjectIpAddresses(\r\nAddress)\r\n{\r\nthis.Address = Address;\r\n}\r\nNetworkIpAddresses = new "
        "Array();\r\nvar NetworkIpAddressCount = 0;\r\n");
  if (stamp == -1) return 1;
  std::vector<unsigned char> octets;
  OSCriticalSection(CS_SERVER, "file", __LINE__);
  const hostent *host = request != nullptr ? request->WorkingSet->HostEntity : nullptr;
  if (host != nullptr && host->h_length == 4) {
    for (char **address = host->h_addr_list; address != nullptr && *address != nullptr; ++address) {
      octets.insert(octets.end(), *address, *address + 4);
    }
  }
  OSEndCriticalSection(CS_SERVER, "file", __LINE__);
  const int count = static_cast<int>(octets.size() / 4);
  for (int i = 0; i < count; ++i) {
    const unsigned char *a = &octets[static_cast<size_t>(i) * 4];
    print(ecb, "NetworkIpAddresses[%d] = new ObjectIpAddresses(\"%d.%d.%d.%d\");\r\n", i, a[0], a[1], a[2], a[3]);
  }
  if (count > 0) print(ecb, "NetworkIpAddressCount = %d;\r\n", count);
  return 0;
}
