// On the main port without TLS the access decision sends browsers to 2381, which has
// tests of its own. While one of these lives, the plain front door is open, so that
// answers show on plain connections too; TLS requests still meet the real decision.
#pragma once

#include "server/http_request.h"
#include "server/server_hooks.h"

namespace kovatest {

class PlainFrontDoor {
 public:
  PlainFrontDoor() {
    Saved() = TnxKovaServerHooks.RestrictAccess;
    TnxKovaServerHooks.RestrictAccess = Open;
  }
  ~PlainFrontDoor() { TnxKovaServerHooks.RestrictAccess = Saved(); }
  PlainFrontDoor(const PlainFrontDoor &) = delete;
  PlainFrontDoor &operator=(const PlainFrontDoor &) = delete;

 private:
  using Decision = decltype(TnxKovaServerHooks.RestrictAccess);
  static Decision &Saved() {
    static Decision saved = nullptr;
    return saved;
  }
  static bool Open(HttpRequest *request, int *result) {
    if (request->Tls == nullptr) return true;
    return Saved()(request, result);
  }
};

}  // namespace kovatest
