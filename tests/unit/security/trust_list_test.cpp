// The trust list: adding with and without the checks, the files in "certs", removal,
// the start-up load and the CA file.
#include <sys/stat.h>

#include <algorithm>

#include "trust_fixture.h"

namespace {

using kovatest::CertificatePemFor;
using kovatest::FileExists;
using kovatest::MakeCertificate;
using kovatest::PemOf;
using kovatest::ReadFile;
using kovatest::WriteFile;

// Drives the trust list through its public calls and compares three views of it: the result code,
// the rows in memory and the files on disk. Certificates come from the fixture as PEM text and go
// in directly or through a file, and the rows are then read back for the name and the stored path.
// The fixture fixes the clock, so validity and time-based file names are exact. Within a test the
// steps build on one list, so their order is part of what is checked.
class TrustList : public kovatest::TrustTest {};

TEST_F(TrustList, AddWithCheckGivesTheResultsOfEachCase) {
  ASSERT_EQ(AddPem(CertificatePemFor("server1")), TRUST_ADD_ADDED);
  X509 *organisationOnly = MakeCertificate({{"O", "Only an organisation"}});
  const std::string noCn = PemOf(organisationOnly);
  X509_free(organisationOnly);
  struct Case {
    const char *what;
    std::string pem;
    int result;
  } cases[] = {
      {"the same CN in other case", CertificatePemFor("SERVER1"), TRUST_ADD_EXISTS},
      {"a CN that begins with a listed one", CertificatePemFor("server10"), TRUST_ADD_ADDED},
      {"expired", CertificatePemFor("old", -86400, -60), TRUST_ADD_NOT_VALID_NOW},
      {"not yet valid", CertificatePemFor("young", 60, 86400), TRUST_ADD_NOT_VALID_NOW},
      {"garbage", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", TRUST_ADD_FAILED},
      {"no CN", noCn, TRUST_ADD_FAILED},
  };
  // The cases run in order against one list that already holds server1. SERVER1 is refused as a
  // duplicate because adding ignores case, while server10 is added because the whole name is
  // compared and not just its beginning.
  for (const Case &c : cases) EXPECT_EQ(AddPem(c.pem), c.result) << c.what;
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"server1", "server10"}));

  TrustedCertificate found;
  ASSERT_TRUE(FindTrustedCertificate(ws, "server1", &found));
  EXPECT_EQ(found.StoredPath, certs + "/server1.pem");
  EXPECT_FALSE(FindTrustedCertificate(ws, "Server1", nullptr)) << "the find is exact";
  struct stat status {};
  ASSERT_EQ(stat(found.StoredPath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(found.StoredPath).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST_F(TrustList, WithoutAgentConfigurationNothingIsAdded) {
  ws->AgentConfiguration = nullptr;
  EXPECT_EQ(AddPem(CertificatePemFor("server1")), TRUST_ADD_FAILED);
  EXPECT_FALSE(FindTrustedCertificate(ws, "server1", nullptr));
  EXPECT_FALSE(FileExists(certs + "/server1.pem"));
}

TEST_F(TrustList, TheCommonNameIsTheSubjectsOwnAndItsFileStaysInside) {
  // The organisation's value contains the text "/CN=evil" ahead of the real common name. A search
  // for "CN=" in the subject written as one line would find evil first, so the name has to come
  // from the subject's own CN entry.
  X509 *decoy = MakeCertificate({{"O", "x/CN=evil"}, {"CN", "real"}});
  EXPECT_EQ(AddPem(PemOf(decoy)), TRUST_ADD_ADDED);
  X509_free(decoy);
  EXPECT_EQ(AddPem(CertificatePemFor("../../escape/x")), TRUST_ADD_ADDED);
  EXPECT_EQ(AddPem(CertificatePemFor(std::string("-a\x01" "b"))), TRUST_ADD_ADDED);
  // The listed name ends at the first slash, so "../../escape/x" becomes "..", while a leading
  // dash and a control character stay in it.
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"real", "..", "-a\x01" "b"}));
  std::vector<std::string> paths;
  for (const auto &row : TrustListRows(ws)) paths.push_back(row.StoredPath);
  // The file name is made stricter than the listed name. In ".." the leading dot turns into an
  // underscore, which gives "_." and with the extension "_..pem"; "-a\x01b" loses its dash and its
  // control character and becomes "_a_b.pem".
  EXPECT_EQ(paths, (std::vector<std::string>{certs + "/real.pem", certs + "/_..pem", certs + "/_a_b.pem"}));
  for (const std::string &path : paths) EXPECT_TRUE(FileExists(path)) << path;
}

TEST_F(TrustList, ALongCommonNameGetsTheTimeInItsFileName) {
  const std::string cn(120, 'n');
  ASSERT_EQ(AddPem(CertificatePemFor(cn)), TRUST_ADD_ADDED);
  const auto rows = TrustListRows(ws);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CN, cn);
  // Of the 120 characters the file name keeps the first 100, followed by the clock's 1800000000.
  // The row still holds the full name, so the file name cannot be used to recover it.
  EXPECT_EQ(rows[0].StoredPath, certs + "/" + std::string(100, 'n') + std::to_string(kovatest::kTrustNow) + ".pem");
}

TEST_F(TrustList, AFileOutsideTheDirectoryIsCopiedInAndOneInsideIsKept) {
  // The directory name certs2 begins with certs, so a plain prefix comparison without the
  // separator would take this file for one already inside and would not copy it.
  const std::string outside = dir_ / "certs2/peer.pem";
  ASSERT_TRUE(WriteFile(outside, CertificatePemFor("peer")));
  ASSERT_EQ(AddTrustedCertificate(ws, outside.c_str(), true), TRUST_ADD_ADDED);
  const std::string inside = certs + "/kept.pem";
  ASSERT_TRUE(WriteFile(inside, CertificatePemFor("other")));
  ASSERT_EQ(AddTrustedCertificate(ws, inside.c_str(), true), TRUST_ADD_ADDED);
  const auto rows = TrustListRows(ws);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].StoredPath, certs + "/peer.pem");
  // A file already inside keeps its own name, kept.pem, although its common name is other; only
  // the copied one is named after its CN.
  EXPECT_EQ(rows[1].StoredPath, inside);
  EXPECT_EQ(AddTrustedCertificate(ws, (dir_ / "missing.pem").c_str(), false), TRUST_ADD_FAILED);
}

TEST_F(TrustList, LoadListsWithoutCheckAndSkipsWhatIsNoCertificate) {
  ASSERT_TRUE(WriteFile(certs + "/expired.pem", CertificatePemFor("expired", -86400, -60)));
  ASSERT_TRUE(WriteFile(certs + "/notes.txt", "just text\n"));
  ASSERT_TRUE(WriteFile(certs + "/current.pem", CertificatePemFor("current")));
  LoadTrustedCertificates(ws);
  std::vector<std::string> names = ListedNames();
  // Sorting keeps the check independent of the order in which the directory's files are read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"current", "expired"}));
}

TEST_F(TrustList, RemoveByStoredPathDeletesEvenAReadOnlyFile) {
  ASSERT_EQ(AddPem(CertificatePemFor("one")), TRUST_ADD_ADDED);
  ASSERT_EQ(AddPem(CertificatePemFor("two")), TRUST_ADD_ADDED);
  const std::string one = certs + "/one.pem";
  chmod(one.c_str(), 0400);
  EXPECT_FALSE(RemoveTrustedCertificate(ws, (certs + "/three.pem").c_str()));
  // This path begins with the stored path of a listed row, so the match has to cover the whole
  // path. Both refused removals must leave the two rows in place.
  EXPECT_FALSE(RemoveTrustedCertificate(ws, (certs + "/one.pem.bak").c_str()));
  EXPECT_EQ(ListedNames().size(), 2u);
  EXPECT_TRUE(RemoveTrustedCertificate(ws, one.c_str()));
  EXPECT_FALSE(FileExists(one));
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"two"}));
  RemoveAllTrustedCertificates(ws);
  EXPECT_TRUE(ListedNames().empty());
  EXPECT_FALSE(FileExists(certs + "/two.pem"));
}

TEST_F(TrustList, TheCaFileFollowsTheListOnTheMainPort) {
  char path[512];
  const std::string file = dir_ / "clientca.pem";
  ASSERT_TRUE(WriteFile(file, "stale\n"));
  // The call returns 0 for an empty list but still fills in the path, and the old file has to be
  // gone afterwards.
  EXPECT_EQ(BuildCAFile(ws, path, sizeof path), 0) << "an empty list";
  EXPECT_EQ(std::string(path), file);
  EXPECT_FALSE(FileExists(file)) << "no stale file keeps trusting what was removed";

  const std::string a = CertificatePemFor("a"), b = CertificatePemFor("b");
  // b goes in before a, so the expected content b + a shows list order and not alphabetical order.
  ASSERT_EQ(AddPem(b), TRUST_ADD_ADDED);
  ASSERT_EQ(AddPem(a), TRUST_ADD_ADDED);
  EXPECT_EQ(BuildCAFile(ws, path, sizeof path), 1);
  EXPECT_EQ(ReadFile(file), b + a);
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(BuildCAFile(ws, path, 10), 0) << "a path that does not fit";
}

TEST_F(TrustList, OffTheMainPortTheExistingCaFileIsUsed) {
  ws->Port = 2302;
  char path[512];
  const std::string file = dir_ / "clientca.pem";
  ASSERT_EQ(AddPem(CertificatePemFor("a")), TRUST_ADD_ADDED);
  // On this port the list is not written out: one listed certificate still gives 0 and creates no
  // file. The result depends on whether the file exists, and its content is left untouched.
  EXPECT_EQ(BuildCAFile(ws, path, sizeof path), 0) << "no file";
  EXPECT_FALSE(FileExists(file));
  ASSERT_TRUE(WriteFile(file, "written by the main port\n"));
  EXPECT_EQ(BuildCAFile(ws, path, sizeof path), 1);
  EXPECT_EQ(ReadFile(file), "written by the main port\n");
}

}  // namespace
