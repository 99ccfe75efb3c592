// The trust list: the certificates of the management servers the administrator trusts,
// kept as PEM files in "certs" of the instance's base and, in memory, on the first
// record of the agent configuration. Its operations, the start-up load and the CA file
// "clientca.pem" that the client TLS context reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/types.h>

struct WorkingSet;

struct TrustListEntry {
  TrustListEntry *Next;
  char StoredPath[260];
  char CN[260];
  X509 *Certificate;
};

// What a reader outside CS_SERVER may keep of an entry: a rebuild frees the entry.
struct TrustedCertificate {
  std::string StoredPath;
  std::string CN;
};

enum AddTrustResult {
  TRUST_ADD_FAILED = 0,
  TRUST_ADD_ADDED = 1,
  TRUST_ADD_EXISTS = 2,
  TRUST_ADD_NOT_VALID_NOW = 3,
};

// "<base>/certs", the directory of the trusted certificates' files.
std::string TrustedCertificateDirectory(const WorkingSet *ws);

// Copies the entry whose CN equals name exactly; false when none (or no agent
// configuration).
bool FindTrustedCertificate(WorkingSet *ws, const char *name, TrustedCertificate *out);
// Adds the PEM certificate in path. With check it must be valid now and its CN unlisted
// (whole names without case). A file outside the directory is copied into it.
int AddTrustedCertificate(WorkingSet *ws, const char *path, bool check);
// The same for a certificate in memory: only its file in the directory is written.
int AddTrustedCertificatePem(WorkingSet *ws, const char *pem, size_t length, bool check);
// Unlinks the entry stored at path (without case), deletes its file; true when found.
bool RemoveTrustedCertificate(WorkingSet *ws, const char *path);
// Deletes every entry's file and empties the list.
void RemoveAllTrustedCertificates(WorkingSet *ws);
// Releases the entries of list without touching their files.
void FreeTrustList(TrustListEntry *list);
// Adds every file of the directory without check, then refreshes the client context.
void LoadTrustedCertificates(WorkingSet *ws);
// Copies of the list's entries in list order, taken under CS_SERVER.
std::vector<TrustedCertificate> TrustListRows(WorkingSet *ws);

// Writes "<base>/clientca.pem" into path (0 when it does not fit). On the main port the
// file is written anew from the list (0 when the list is empty or a read or write
// failed: then no file is left); elsewhere 1 when the file exists.
int BuildCAFile(WorkingSet *ws, char *path, size_t size);

// The certificate in the PEM file at path, or NULL; the caller frees it.
X509 *ReadTrustedCertificateFile(const char *path);

// The certificate's CN as the list keeps it: the subject's common name up to a '/'.
// Empty when there is none.
std::string TrustCommonName(X509 *certificate);
// The notBefore lies in the past and the notAfter in the future of the security clock;
// 0 valid, 1 not yet valid, 2 expired.
int TrustValidityNow(X509 *certificate);
// Sends OpenSSL's error queue to the debug output (category 0x80000000) and clears it.
void TrustDebugErrors();
