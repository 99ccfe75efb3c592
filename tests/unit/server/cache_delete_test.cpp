// Cache deletions of withdrawals: names from other instances' files stay inside the
// user caches, links are removed and never followed, and the whole-cache deletion
// empties only the client cache.
#include <sys/stat.h>
#include <unistd.h>

#include "registry_fixture.h"
#include "server/cache_delete.h"

namespace {

using kovatest::FileExists;
using kovatest::WriteFile;

// Two user caches hold "agent", one also holds another extension, and further files lie directly
// in the cache, beside it and outside the base. Each test deletes something and then checks the
// neighbours that must survive.
class CacheDelete : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0001/agent/page.frm", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0001/agent/sub/deep.frm", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0002/agent/page.frm", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0001/other/keep.frm", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/x.bug", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "TNXKOVD.ACL", "users"));
    ASSERT_TRUE(WriteFile(dir_ / "certs/file.pem", "key"));
    ASSERT_TRUE(WriteFile(outside_ / "precious", "x"));
  }
  kovatest::TempDir outside_;
  kovatest::TestInstance me_{dir_.path(), "agentA", 49400, 0x80};
};

TEST_F(CacheDelete, NamedExtensionGoesFromEveryUserCache) {
  DeleteUserCache(me_.get(), "agent");
  EXPECT_FALSE(FileExists(dir_ / "cache/USER0001/agent"));
  EXPECT_FALSE(FileExists(dir_ / "cache/USER0002/agent"));
  EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/other/keep.frm"));
}

TEST_F(CacheDelete, NamesThatLeaveTheCacheAreSkipped) {
  // Gives "/x" a real target: if the leading slash were simply dropped, the name would reach this
  // directory.
  ASSERT_TRUE(WriteFile(dir_ / "cache/USER0001/x/y", "x"));
  // The names step upwards, stand for the user cache itself ("." and "") or contain an empty
  // component ("a//b", "/x"). "a/../../b" goes down first and only then out, so a check of the
  // first component would not catch it.
  for (const char *name : {"/../x", "../x", "a/../../b", "..", ".", "", "a//b", "/x"}) {
    DeleteUserCache(me_.get(), name);
  }
  EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/x/y"));
  EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/other/keep.frm"));
  EXPECT_TRUE(FileExists(dir_ / "TNXKOVD.ACL"));
}

TEST_F(CacheDelete, LinksAreRemovedNotFollowed) {
  // This link lies inside the tree being deleted and must go as an entry, or "agent" could not
  // become empty. The next one stands where an extension's directory would be.
  ASSERT_EQ(symlink(outside_.path().c_str(), (dir_ / "cache/USER0001/agent/link").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), (dir_ / "cache/USER0002/linked").c_str()), 0);
  DeleteUserCache(me_.get(), "agent");
  EXPECT_FALSE(FileExists(dir_ / "cache/USER0001/agent"));
  // A link named like the extension is not a directory to walk into.
  DeleteUserCache(me_.get(), "linked/x");
  EXPECT_TRUE(FileExists(outside_ / "precious"));
  // A link that is the extension's cache itself goes; its target stays.
  DeleteUserCache(me_.get(), "linked");
  struct stat st;
  // lstat asks about the link itself, apart from the directory it points to, which still exists.
  EXPECT_NE(lstat((dir_ / "cache/USER0002/linked").c_str(), &st), 0);
  EXPECT_TRUE(FileExists(outside_ / "precious"));
}

TEST_F(CacheDelete, WholeCacheDeletionEmptiesOnlyTheClientCache) {
  // A null name means the whole cache, unlike the empty name, which is skipped above.
  DeleteUserCache(me_.get(), nullptr);
  EXPECT_TRUE(FileExists(dir_ / "cache"));
  EXPECT_FALSE(FileExists(dir_ / "cache/USER0001"));
  // This file lies directly in the cache, outside the user directories, and goes too; the cache
  // directory itself stays.
  EXPECT_FALSE(FileExists(dir_ / "cache/x.bug"));
  EXPECT_TRUE(FileExists(dir_ / "TNXKOVD.ACL"));
  EXPECT_TRUE(FileExists(dir_ / "certs/file.pem"));
}

TEST_F(CacheDelete, WithdrawalWithCacheFlagsDeletesOnlyTheCache) {
  me_.Pass();
  // The flag is added atomically, leaving the others set. It turns the withdrawal into a cache
  // deletion, so the configuration file must still be there afterwards.
  me_->Flags.fetch_or(WS_DELETE_CACHE);
  TnxKovaDeleteConfigurationRecord(me_.get(), "agentA");
  EXPECT_FALSE(FileExists(dir_ / "cache/USER0001"));
  EXPECT_TRUE(FileExists(dir_ / "TNXKOVD.ACL"));
  EXPECT_TRUE(FileExists(dir_ / "TNXKOVD.CFG"));
}

TEST_F(CacheDelete, EmptyOrRootBaseDeletesNothing) {
  std::string saved = me_->Parameters->WBEMDirectory;
  // Only the base changes in this loop; ClientCache is not touched until later. An empty base or
  // one of slashes alone must stop both forms of deletion.
  for (const char *base : {"", "/", "//"}) {
    snprintf(me_->Parameters->WBEMDirectory, 256, "%s", base);
    DeleteUserCache(me_.get(), nullptr);
    DeleteUserCache(me_.get(), "agent");
  }
  // A cache that is not directly below the base.
  snprintf(me_->Parameters->WBEMDirectory, 256, "%s", saved.c_str());
  // ClientCache will point into this string's buffer, so the string has to outlive the call. The
  // base is valid again by now, which leaves the misplaced cache as the only reason to refuse.
  std::string elsewhere = outside_.path();
  me_->ClientCache = elsewhere.data();
  DeleteUserCache(me_.get(), nullptr);
  EXPECT_TRUE(FileExists(outside_ / "precious"));
  EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/agent/page.frm"));
}

}  // namespace
