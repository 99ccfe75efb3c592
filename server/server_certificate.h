// The server's own RSA key and certificate in the configuration base: paths, the
// self-signed certificate, the name check, the PKCS #10 request and the PKCS #7
// import. Callers that write the files hold CS_FORM.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/types.h>

struct WorkingSet;

constexpr int kCertificatePathSize = 260;
// A common name holds at most 64 characters.
constexpr size_t kCommonNameLimit = 64;

// "<base>/cert.pem" and "<base>/file.pem" into a buffer of kCertificatePathSize.
void GetCertificatePath(char *buffer);
void GetPrivateKeyPath(char *buffer);
// "<base>/<name>".
std::string CertificateFilePath(const char *name);

// The first 64 characters of a name, as the certificate's common name holds it.
std::string CommonNameOf(const char *name);
// The instance's addresses for the subjectAltName: the one given at start-up, else
// those its host entry resolved (network byte order).
std::vector<uint32_t> CertificateAddresses(const WorkingSet *ws);

// A new RSA key of bits and a self-signed v3 certificate for hostName, valid from now
// for days (ending no later than 2037-12-15 05:49:52 UTC), with the host name,
// "localhost" and the addresses as subjectAltName. 1 on success (the caller frees
// both), 0 on failure.
int MakeSelfSignedCertificate(X509 **certificate, EVP_PKEY **key, int bits, int days, const char *hostName,
                              const std::vector<uint32_t> &addresses);
// Writes a new key and self-signed certificate for the instance to file.pem and
// cert.pem (each 0600 from creation); 1 or 0.
int GenerateServerCertificate(const WorkingSet *ws);
// 1 when cert.pem is to be kept for hostName: its CN matches, or it names another
// host but was issued by a certificate authority; 0 to replace it.
int CheckCertificateName(const char *hostName);
// 1 when certificate belongs to the key in file.pem.
int CertificateMatchesKey(X509 *certificate);
// Writes the PKCS #10 request for file.pem's key to req_cr.pem; 0 or 1 (failure).
int CreatePKCS10();
// Installs, from PKCS #7 text, the first certificate that belongs to the key as
// cert.pem; 0 or 1 (failure).
int ImportPKCS7Certificate(const char *text);

// Keeps copies of a pair that failed: cert.pem as certmm.pem, file.pem as filemm.pem.
void KeepFailedPair();

// The clock of the certificates made here (null: the real one).
void TnxKovaSetCertificateClock(time_t (*clock)());
