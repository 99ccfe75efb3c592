// The record of one connection and of the request read on it, the per-instance lists
// that track connections and live requests, and the progress stamp that every step of
// the request road leaves on its request.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include <openssl/types.h>

#include "foundation/pool_types.h"
#include "server/header_table.h"

struct WorkingSet;
struct ActiveHTTPRequest;
struct ConnectionData;
struct HttpSession;
struct KOVAIsapiReference;
struct ManagedFile;
struct FileNameEntry;
struct FormTagEntry;
struct FormDataCopy;
struct SsoSteParameters;
struct EXTENSION_CONTROL_BLOCK;

// One server variable; a table ends with a pair whose Name is NULL.
struct ServerVariable {
  const char *Name;
  char *Value;  // pool string of the request's group, NULL until set
  size_t Room;  // bytes of Value's block, so that appends fill it before growing it
};
typedef ServerVariable ServerVariableTable;

// Values of HttpRequest.Method.
enum HttpMethod : int32_t {
  METHOD_UNKNOWN = 0,
  METHOD_GET = 1,
  METHOD_POST = 2,
  METHOD_HEAD = 3,
  METHOD_PUT = 4,
  METHOD_OPTIONS = 5,
  METHOD_MGET = 6,
  METHOD_MPOST = 7,
};

// Bits of HttpRequest.PeerFlags.
constexpr uint32_t PEER_FILE_REDIRECT = 0x80000000u;
// Bits of ConnectionData.Flags.
constexpr uint32_t CONNECTION_URL_PARSED = 0x1;

struct HttpRequest {
  uint32_t Size;
  std::atomic<intptr_t> Thread;
  PoolGroup MemoryGroup;
  int32_t Socket;     // -1 once closed
  int32_t LogSocket;  // the socket number at accept time
  uint32_t ClientAddress;  // network byte order
  uint32_t ClientPort;     // network byte order, low half
  char ClientAddressText[64];
  int32_t KeepAlive;
  ActiveHTTPRequest *ActiveRequest;
  int32_t Error;
  char *DataInBuffer;
  uint32_t DataInSize;
  uint32_t BytesReceived;
  uint32_t BytesConsumed;
  char *RequestLine;
  int32_t Method;
  int32_t MajorVersion;
  int32_t MinorVersion;
  char *FullUri;
  char *CGIReference;
  char *RedirectUrl;
  char *RedirectQueryString;
  char *RequestType;
  int32_t RequestLength;
  int32_t RequestMode;
  char *Request;
  char *MappedUrl;
  char *PostQuery;
  uint32_t PeerFlags;
  char *IfModifiedSince;
  char *Cookie;
  char *Credentials;
  char *WbemUserName;
  char *WbemAccountName;
  ServerVariableTable *ServerVariables;
  HeaderTable Headers;
  char *ResponsePath;
  int32_t ResponseOffset;
  char *TagFileName;
  ManagedFile *TagFile;
  int32_t TagFetchStatus;
  char *ContentType;
  int32_t ContentLength;
  int32_t ContentKind;
  char *ResponseBuffer;
  void *FormArguments;
  char *ResponseText;
  char *LastModified;
  char *SetCookie;
  uint32_t RequestFlags;
  uint32_t InstallationId;
  uint32_t UserId;
  uint32_t SequenceNumber;
  char UserGroup[64];
  int32_t StatusCode;
  char *FormValue;
  HeaderTable ExtraHeaders;
  char *Language;
  FileNameEntry *PageStack;
  FileNameEntry *FormStack;
  FileNameEntry *TempFiles;
  FormTagEntry *tagStack;
  ::WorkingSet *WorkingSet;
  KOVAIsapiReference *Extension;
  ConnectionData *Connection;
  HttpSession *Session;
  char *SpoolPath;
  int32_t SpoolFile;   // -1 until opened and once closed; open means 0 or more
  int32_t SpoolError;  // errno or socket error code
  int32_t ReadOffset;
  char *SpoolBuffer;
  int32_t SpoolBufferSize;
  int32_t SpoolTotal;
  int32_t LastReadCount;
  int32_t HoldsNamedFormLock;
  uint16_t Namespace;
  SSL *Tls;
  ::SsoSteParameters *SsoSteParameters;
  EXTENSION_CONTROL_BLOCK *ControlBlock;
  // Set by TnxKovaAbortRequestSocket once another thread has shut the socket down.
  std::atomic<int32_t> Aborted;

  // Kept by this implementation behind the record's own fields: the session's user
  // name and group as the user check left them (copied under CS_TOKENS), which the
  // access log and the session tests read; and the mark of an inner user check
  // (login or password change), which admits the token version of that road.
  char SessionUserName[64];
  char SessionGroup[64];
  int32_t InnerUserCheck;
  // The page engine's: the decoded copies of the form data, one per plus-set, made
  // once per request (the raw text stays as it came), and the number of forms it has
  // interpreted for the request.
  FormDataCopy *FormDataCopies;
  int32_t FormCount;
  // The status goes out with an empty body instead of the built-in page (a refused
  // secure-task request).
  int32_t EmptyStatusBody;
  // A status line of this request has gone out: the OPTIONS answer is not sent again
  // behind an extension's own answer or a login redirect.
  int32_t StatusLineSent;
  // The settings form's: the answer of the first application of the request's own
  // form data (0 until then) and whether it named the login page, so that a second
  // call in the request applies nothing; and the steps it left for the end of the
  // named-form step (SETTINGS_STEP_*), which take locks that come before CS_NAMEDFORM.
  int32_t SettingsResult;
  int32_t SettingsLoginPage;
  uint32_t DeferredSettingsSteps;
  // A copy of FullUri for other threads' displays, set and cleared under CS_SERVER.
  char *PublishedUri;
};

// One client connection slot. Nodes live in the WorkingSet's group and are never freed
// while the instance runs.
struct ConnectionData {
  ConnectionData *Next;
  uint32_t Address;  // network byte order
  uint32_t Port;     // as HttpRequest.ClientPort
  time_t FirstConnection;
  time_t LastConnection;
  HttpRequest *Request;  // the request using the node, NULL when free
  uint32_t Flags;        // CONNECTION_URL_PARSED
  char *Url;             // in the WorkingSet's group
  // When a connection of this address was last refused for holding too many; the
  // refusal is logged once a minute per address.
  time_t LastRefusalLogged;
};

struct SerialisationWaiter;

// One live request; the list runs from the newest to the oldest.
struct ActiveHTTPRequest {
  ActiveHTTPRequest *Next;
  HttpRequest *Request;
  const char *File;  // module label of the last stamp
  int32_t Line;
  time_t Time;       // the last stamp
  time_t StartTime;  // the request thread's start, set once
  // Set once by the request thread when the first byte, and a URL, came in; read by
  // the scheduler's idle walk.
  int32_t BytesSeen;
  int32_t UrlSeen;
  // The serialisation, under CS_SERVER: the place of the request in the order in which
  // requests reached their serialisation step (0 before it; only such requests block
  // newer ones), whether it has finished (answer sent, clean-up done: it blocks
  // nobody any more), and, while it waits, its wait and the request it waits on.
  uint64_t SerialOrder;
  int32_t Finished;
  SerialisationWaiter *Waiter;
  ActiveHTTPRequest *BlockedBy;
};

// What the request thread tells the idle walk: a byte came in, a URL was parsed.
// NoteReceivedBytes is for the calling request thread's own request (nothing on other
// threads).
void TnxKovaNoteRequestBytes(HttpRequest *request);
void TnxKovaNoteReceivedBytes();
void TnxKovaNoteRequestUrl(HttpRequest *request);

// Stamps label, line and the time on the request's active node.
void TnxKovaUpdateRequestState(HttpRequest *request, const char *label, int line);

// Under CS_SERVER: push / unlink the request's active node.
void RegisterActiveRequest(HttpRequest *request);
void RemoveActiveRequest(HttpRequest *request);
// Stamps, removes the active node and clears the request's group (the record with it).
// CS_SERVER is held by the caller.
void ReleaseRequest(HttpRequest *request);
// Called under CS_SERVER: a free node of the request's address, or a new one.
ConnectionData *FindOrAddConnectionData(WorkingSet *ws, HttpRequest *request);

// Under CS_SERVER: shuts the request's socket down so that its owner's next receive or
// send fails; marks the request Aborted; never closes the descriptor.
void TnxKovaAbortRequestSocket(HttpRequest *request);
// Shutdown, under CS_SERVER: aborts the socket of every request that holds a
// connection slot of ws.
void TnxKovaAbortConnections(WorkingSet *ws);
