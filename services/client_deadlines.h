// The time limits of one client request on the calling thread: the thread's own
// deadlines are saved, the client's applied (no overall deadline, a wait per receive,
// the send stall) and the thread's put back at the end of the scope.
#pragma once

#include "foundation/os_deadline.h"
#include "services/http_client.h"

class ClientDeadlineScope {
 public:
  explicit ClientDeadlineScope(const HttpClient *client) {
    OSSaveDeadlines(&saved_);
    OSSetReceiveDeadline(0, 0);
    OSSetReceiveWait(client->ReceiveWait);
    OSSetSendStall(client->SendStall);
  }
  ~ClientDeadlineScope() { OSRestoreDeadlines(&saved_); }
  ClientDeadlineScope(const ClientDeadlineScope &) = delete;
  ClientDeadlineScope &operator=(const ClientDeadlineScope &) = delete;

 private:
  OSDeadlines saved_{};
};
