// The configure step of an instance (options, ini and users files, configuration
// file, port, extensions of the other instances, scheduler and TLS listener), the
// reconfiguration of a running instance, the reload queue and the port rewriting of
// extensions.
#include "server/configure.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/byte_codec.h"
#include "foundation/foundation.h"
#include "server/config_file.h"
#include "server/extension_file.h"
#include "server/extension_registry.h"
#include "server/instance_requests.h"
#include "server/lifecycle.h"
#include "server/listener.h"
#include "server/port_choice.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

// Brings an instance from its stored settings to a connected port, and prepares a running one for
// a port change. A configure holds CS_LISTENER throughout and enters CS_SERVER inside it for short
// stretches. One pass over the configuration file fills a local FIFO with record copies; these are
// consumed after the port step, because the reload compares them with the port then in force.
// Reconfiguring saves the old port, wakes the listener and sets WS_RECONFIGURING, which the next
// successful configure clears after moving the extensions to the new port.
struct ReloadNode {
  ReloadNode *Next;
  // Points at this node's own Copy, so a node must stay where it was allocated.
  uint8_t *Record;
  uint8_t Copy[kKOVARecordBytes];
};

namespace {

constexpr const char kLabel[] = "server";
constexpr const char kName[] = "TnxKovaConfigureHTTPServer";

uint32_t RecordWord(const uint8_t *record, size_t offset) { return kova::LoadU32(record + offset); }

// Records of versions that knew no verification, and records without the current
// stamp, are taken as they stand.
bool TrustedWithoutAsking(const uint8_t *record) {
  // A stored record of 272 bytes ends before the stamp; its copy relies on the zero-filled
  // allocation, so the stamp reads 0 and the version words are not consulted.
  if (RecordWord(record, KOVAR_STAMP) != kKOVARecordStamp) return true;
  const uint32_t major = RecordWord(record, KOVAR_MAJOR_VERSION), minor = RecordWord(record, KOVAR_MINOR_VERSION);
  return major == 1 && (minor == 21 || minor == 31);
}

// Step 4: the own record's instance number and port, a copy of every record for the
// reload, and the write.
void ReadOwnRecord(WorkingSet *ws, ReloadQueue *queue) {
  // Held from read to write: the write is built from the image, and another read would replace it.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  TnxKovaReadConfiguration(ws);
  const ConfigurationImage *image = ws->Configuration;
  // A header naming another computer contributes no number, port or reload entry.
  if (image && image->View.HasHeader && strcasecmp(image->View.Header.ComputerName, ws->SystemName) == 0) {
    const char *name = ws->Parameters->KOVAName;
    for (const ConfigurationRecordView &record : image->View.Records) {
      if (strcasecmp(record.Name, name) == 0) {
        ws->ConfigurationId = record.InstanceNumber;
        // Only the number: pending bits of the word (a reconnect's reselection) stay.
        if (record.Port & PORT_NUMBER_MASK) TnxKovaSetPortNumber(ws, int(record.Port & PORT_NUMBER_MASK));
      }
      // Queued as a copy because the image lives only until the next read, which the bind step
      // below can trigger. The own record is queued too.
      PushExtensionForProxy(ws, queue, image->Bytes.data() + record.Offset, record.Size);
    }
  }
  // Runs even when no image or header was found, since the write also closes the file and leaves
  // CS_CONFIG.
  TnxKovaWriteConfiguration(ws);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

// Step 8: the extensions of the other instances (on an agent, its own record only).
void ReloadExtensions(WorkingSet *ws, ReloadQueue *queue) {
  const bool main = IsMainPort(ws);
  for (const uint8_t *record = PopExtensionForProxy(queue, nullptr); record;
       record = PopExtensionForProxy(queue, record)) {
    const uint32_t instance = RecordWord(record, KOVAR_INSTANCE_NUMBER);
    const uint32_t stored_port = RecordWord(record, KOVAR_PORT);
    const bool own = instance == ws->ConfigurationId;
    if (!main && !own) continue;
    const int port = int(stored_port & PORT_NUMBER_MASK);
    char name[260];
    kova::CopyFixedText(record + KOVAR_NAME, 260, name, sizeof name);
    // The own listener may not run yet, so a request to the own port would only wait
    // out its limit.
    bool trusted = TrustedWithoutAsking(record) || (own && port == WorkingSetPort(ws));
    // Port 0 leaves no one to ask; a write stores it for other records that held the writer's
    // port.
    if (port != 0 && !trusted) trusted = VerifyProxyExtension(ws, port, name) == 5;
    if (port != 0 && trusted) {
      // Entered after the verification, so this function does not hold CS_SERVER while it waits
      // for another instance's answer.
      OSCriticalSection(CS_SERVER, kLabel, __LINE__);
      TnxKovaReloadIsapiExtension(ws, instance, port);
      OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    }
    // An agent gets here with its own record only. A stored 0 moves every extension to the current
    // port.
    if (!main) UpdateIsapiPort(ws, int(stored_port));
  }
}

// Frees what a skipped reload left behind; after a completed reload the queue is already empty.
void DrainQueue(ReloadQueue *queue) {
  for (const uint8_t *record = PopExtensionForProxy(queue, nullptr); record;
       record = PopExtensionForProxy(queue, record)) {
  }
}

void SetPortBits(WorkingSet *ws, uint32_t bits, bool only_with_port) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (!only_with_port || WorkingSetPort(ws) != 0) TnxKovaChangePortBits(ws, bits, 0);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

}  // namespace

bool PushExtensionForProxy(WorkingSet *ws, ReloadQueue *queue, const uint8_t *record, uint32_t length) {
  auto *node = TnxKovaCallocArray<ReloadNode>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
  if (!node) return false;
  // A 272-byte record fills the first 272 bytes and leaves the other 76 as allocated; anything
  // beyond 348 is cut off.
  memcpy(node->Copy, record, length < kKOVARecordBytes ? length : kKOVARecordBytes);
  node->Record = node->Copy;
  if (queue->Tail)
    queue->Tail->Next = node;
  else
    queue->Head = node;
  queue->Tail = node;
  return true;
}

// Call first with NULL, then with the pointer last returned: that call frees its node, so the
// record must not be used afterwards. Any other pointer frees nothing and returns the same head
// again.
const uint8_t *PopExtensionForProxy(ReloadQueue *queue, const uint8_t *previous) {
  ReloadNode *head = queue->Head;
  if (head && previous && head->Record == previous) {
    queue->Head = head->Next;
    // Without this reset the next push would link its node to freed memory.
    if (!queue->Head) queue->Tail = nullptr;
    TnxKovaFreeMemory(head, kLabel, __LINE__);
  }
  return queue->Head ? queue->Head->Record : nullptr;
}

void UpdateIsapiPort(WorkingSet *ws, int old_port) {
  const auto *ip = reinterpret_cast<const uint8_t *>(&ws->HostNetIp);
  char old_prefix[60], new_prefix[60], port_text[8];
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const int port = WorkingSetPort(ws);
  // Address bytes 192, 168, 0, 5 and port 8080 give "/Proxy/192_168_0_5/8080".
  snprintf(old_prefix, sizeof old_prefix, "/Proxy/%d_%d_%d_%d/%d", ip[0], ip[1], ip[2], ip[3], old_port);
  snprintf(new_prefix, sizeof new_prefix, "/Proxy/%d_%d_%d_%d/%d", ip[0], ip[1], ip[2], ip[3], port);
  snprintf(port_text, sizeof port_text, "%d", port);
  for (KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    // The whole string is compared, so a Redirect with anything after the port keeps its value.
    if (old_port != 0 && strcasecmp(r->Redirect, old_prefix) != 0) continue;
    if (DebugCategory(DEBUG_PORT | DEBUG_ISAPI))
      DebugOutput("%s[%dw]: '%s' -> '%s'\n", "UpdateIsapiPort", port, r->Redirect, new_prefix);
    snprintf(r->Redirect, sizeof r->Redirect, "%s", new_prefix);
    snprintf(r->HostInetPort, sizeof r->HostInetPort, "%s", port_text);
  }
  TnxKovaSaveIsapiExtension(ws);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

// A nonzero result passed in is handed back unchanged. Later steps run only while result is 0, but
// the queue is drained and CS_LISTENER left either way.
int TnxKovaConfigureHTTPServer(WorkingSet *ws, unsigned flags, int result) {
  if (!ws) return result;
  OSCriticalSection(CS_LISTENER, kLabel, __LINE__);
  if (result != 0) {
    OSEndCriticalSection(CS_LISTENER, kLabel, __LINE__);
    return result;
  }
  // Skips the settings and the configuration file; the closing steps still follow when the connect
  // succeeds.
  if (flags & CONFIGURE_REBIND_ONLY) {
    SetPortBits(ws, PORT_REBIND, true);
    result = ConnectPort(ws);
  } else {
    TnxKovaServerHooks.ResetUserOptions(ws);
    TnxKovaServerHooks.LoadIniFiles(ws);
    TnxKovaServerHooks.SaveIniFiles(ws);
    // An empty pass: it waits until no other thread holds the tokens.
    OSCriticalSection(CS_TOKENS, kLabel, __LINE__);
    OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
    TnxKovaServerHooks.ReadAclFile(ws);

    ReloadQueue queue;
    ReadOwnRecord(ws, &queue);

    if (flags & CONFIGURE_VERIFY) {
      result = VerifyProxyExtension(ws, 0, nullptr);
      if (result == 0 && WorkingSetPort(ws) != ws->WBEMPort && TnxKovaIsPortBound(ws->WBEMPort, ws) == 0) {
        OSCriticalSection(CS_SERVER, kLabel, __LINE__);
        // With the number at 0, the SetPortBits call before ConnectPort adds no PORT_REBIND.
        TnxKovaSetPortNumber(ws, 0);
        OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
        if (DebugCategory(DEBUG_PORT)) DebugOutput("ConfigureHTTPServer:Port=0;start from scratch\n");
      }
    }
    if ((flags & CONFIGURE_BIND) && result == 0) {
      // Evaluated left to right: the reconnect request goes out only for an instance that is not
      // standalone and while WBEMPort is bound.
      if (!(ws->Parameters->Flags & StartupStandalone) && TnxKovaIsPortBound(ws->WBEMPort, ws) != 0 &&
          RequestMainPortReconnect(ws))
        SetPortBits(ws, PORT_MAIN_ANSWERED, false);
      SetPortBits(ws, PORT_REBIND, true);
      result = ConnectPort(ws);
      // ReconfigureHttpServer stores the old port here. After a move from 8081 to 8082, extensions
      // under the 8081 prefix are rewritten first, then the file is updated.
      if (result == 0 && ws->PreviousPort != 0) {
        UpdateIsapiPort(ws, ws->PreviousPort);
        if (DebugCategory(DEBUG_PORT))
          DebugOutput("%s[%dw]: UpdateConfiguration to have correct port #'s()\n", kName, WorkingSetPort(ws));
        OSCriticalSection(CS_SERVER, kLabel, __LINE__);
        TnxKovaUpdateConfiguration(ws, 0);
        OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
      }
    }
    if (result == 0 && WorkingSetPort(ws) == 0 && DebugCategory(DEBUG_PORT))
      DebugOutput("%s[%dw]: port not defined\n", kName, 0);
    if (result == 0 && !(flags & CONFIGURE_NO_RELOAD) && !(ws->Flags.load() & WS_NOT_LISTENING))
      ReloadExtensions(ws, &queue);
    // Outside the reload's condition, so a failed verification or connect does not leak the
    // copies.
    DrainQueue(&queue);
  }

  if (result == 0) {
    // The first configure builds it even before any extension is registered, so the
    // trust list and "clientca.pem" are ready when the client context is made.
    if (ws->Extensions || ws->AgentConfiguration == nullptr) TnxKovaServerHooks.BuildAgentConfiguration(ws);
    TnxKovaServerHooks.StartScheduler(ws);
    // Asked again after the connect, which may have changed the port.
    if (IsMainPort(ws))
      StartSSLServerListener(ws);
    else
      TnxKovaServerHooks.StopSslListener(ws);
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    // Taken before both bits are cleared: Registered is reset only if the instance was being
    // reconfigured while listening.
    const uint32_t state = ws->Flags.load();
    if ((state & WS_RECONFIGURING) && !(state & WS_NOT_LISTENING)) ws->Registered = 0;
    ws->Flags &= ~static_cast<uint32_t>(WS_RECONFIGURING | WS_NOT_LISTENING);
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  }
  OSEndCriticalSection(CS_LISTENER, kLabel, __LINE__);
  return result;
}

// Enters CS_LISTENER before CS_SERVER, as the configure does; the reverse order could deadlock the
// two.
void ReconfigureHttpServer(WorkingSet *ws) {
  OSCriticalSection(CS_LISTENER, kLabel, __LINE__);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Must precede ChooseServerPort, or the old prefix could no longer be found for the rewrite.
  ws->PreviousPort = WorkingSetPort(ws);
  const bool changed = ChooseServerPort(ws) != 0;
  if (changed) TnxKovaChangePortBits(ws, PORT_REBIND, 0);
  TnxKovaUpdateConfiguration(ws, 0);
  // An instance that does not listen is torn down even if its port stayed the same.
  const bool teardown = changed || (ws->Flags.load() & WS_NOT_LISTENING);
  if (teardown) {
    if (DebugCategory(DEBUG_PORT | DEBUG_SOCKET))
      DebugOutput("%s: reconnect %d\n", "ReconfigureHttpServer", WorkingSetPort(ws));
    // Set before the socket is aborted, so the flag is already there when the listener wakes.
    ws->Flags |= WS_RECONFIGURING;
    // The plain listener owns its descriptor: it is woken here and closes it itself.
    if (ws->Socket != -1) OSAbortSocket(ws->Socket);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Called once CS_SERVER is released, but still under CS_LISTENER, so no configure can run in
  // between.
  if (teardown) TnxKovaServerHooks.StopSslListener(ws);
  OSEndCriticalSection(CS_LISTENER, kLabel, __LINE__);
}
