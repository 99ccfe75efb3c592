// The ini files: dispatch of sections, the load passes, the writer of the generated
// files, the local-access mapping, the login URL and home-page sections.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <vector>

#include "../foundation/debug_capture.h"
#include "ini_fixture.h"
#include "server/extension_registry.h"
#include "security/ip_ranges.h"
#include "security/option_tables.h"
#include "server/option_values.h"
#include "server/pool_strings.h"

namespace {

using kovatest::IniTest;
using kovatest::ReadFile;
using kovatest::WriteFile;

// Drives the ini code in both directions on the fixture's working set: text to settings and
// settings back to text. Tests write the general, security or agent file and call FreshLoad, then
// look at the flags, the loaded values and the stored option text; others set options, save and
// read the files again. A key's kind decides which generated file may hold it, and the generated
// files are read after the agent's own. The last part replaces the ClientGetUrl hook to record
// which instances a save asks to reload.
std::string Generated(const std::string &lines) { return kGeneratedIniHeader + lines; }

TEST(IniHeader, IsTheFixedText) {
  EXPECT_EQ(strlen(kGeneratedIniHeader), 283u);
  EXPECT_EQ(std::string(kGeneratedIniHeader).substr(0, 26), "; This is a generated file");
  // The nine characters from 274 on end exactly at 283, so the header closes with a blank line and
  // a section can follow directly.
  EXPECT_EQ(std::string(kGeneratedIniHeader).substr(274), "page.\r\n\r\n");
}

TEST_F(IniTest, DispatchSelectsSectionsByTheirWholeHeader) {
  const std::string text =
      "AnonymousAccess=enabled\r\n"  // before any header: no section
      "[kovdconfiguration]\r\n"
      "RequestLogging=on\r\n"
      "[KOVDConfiguration] \r\n"  // a blank behind the bracket selects nothing
      "Scheduler=off\r\n"
      "[LoginUrls]\r\n"
      "Url=/login/\r\n"
      "[Unknown]\r\n"
      "u=/also/\r\n";
  // Header names match without regard to case but must match whole. A bracket line that matches
  // nothing leaves the current section in force, so Scheduler still goes to the configuration and
  // "u=/also/" still goes to the login URLs.
  DispatchIniSections(ws, text.c_str(), IniSectionTable, INI_PASS_AGENT);
  EXPECT_EQ(Options(), "RequestLogging=on;Scheduler=off");
  EXPECT_STREQ(ws->LoginUrls, "/login/;/also/");
  // The line before the first header was not applied, so the off bit still stands.
  EXPECT_NE(ws->Flags.load() & OPTION_ANONYMOUS_ACCESS_OFF, 0u);
}

TEST_F(IniTest, LoadPassesTakeTheirKinds) {
  // TrustMode is of the security kind, so the general file cannot set it, while Scheduler is
  // general and takes effect.
  ASSERT_TRUE(WriteFile(General(), Generated(Section("TrustMode=TrustByName\r\nScheduler=off\r\n"))));
  FreshLoad();
  EXPECT_EQ(TnxKovaTrustMode.load(), TRUST_BY_CERT);
  EXPECT_NE(ws->Flags.load() & OPTION_SCHEDULER_OFF, 0u);

  ASSERT_TRUE(WriteFile(General(), Generated(Section(""))));
  // Now the roles are reversed: the security file sets TrustMode but not Scheduler. AgentKey is
  // kept in the option text from here.
  ASSERT_TRUE(WriteFile(Security(), Generated(Section("TrustMode=TrustByName\r\nScheduler=off\r\nAgentKey=1\r\n"))));
  FreshLoad();
  EXPECT_EQ(TnxKovaTrustMode.load(), TRUST_BY_NAME);
  EXPECT_EQ(ws->Flags.load() & OPTION_SCHEDULER_OFF, 0u);
  EXPECT_EQ(Options(), "TrustMode=TrustByName;AgentKey=1");

  unlink(Security().c_str());
  // The agent's file may hold both kinds. The security file had to go first, since it is read
  // later and would set TrustMode again.
  ASSERT_TRUE(WriteFile(AgentFile(), Section("TrustMode=TrustByAll\r\nScheduler=off\r\n"), 0600));
  FreshLoad();
  EXPECT_EQ(TnxKovaTrustMode.load(), TRUST_BY_ALL);
  EXPECT_NE(ws->Flags.load() & OPTION_SCHEDULER_OFF, 0u);
}

TEST_F(IniTest, ReadOnlyAgentFileLoadsForAnotherUser) {
  ASSERT_TRUE(WriteFile(AgentFile(), Section("KeyExpirationMins=77\r\n"), 0444));
  // Only root can take on another user's identity, so the test is skipped for everyone else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // The other user needs search permission on the directory to reach the file at all.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Giving up root cannot be undone, so it happens in a child and the test process keeps its
  // rights.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // This makes sure the file is truly read-only for the child; otherwise the load would prove
    // nothing.
    if (access(AgentFile().c_str(), W_OK) == 0) _exit(3);
    FreshLoad();
    // The result travels in the exit status: 0 for the loaded value, 1 for a wrong one, 2 and 3
    // for a failed setup. _exit leaves without running the parent's exit handlers a second time.
    _exit(TnxKovaKeyExpirationMins.load() == 77 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(IniTest, MaintenanceHostNeitherReadsNorWritesTheGeneratedFiles) {
  parameters->Flags |= StartupMaintenance;
  ASSERT_TRUE(WriteFile(Security(), Generated(Section("TrustMode=TrustByName\r\n"))));
  ASSERT_TRUE(WriteFile(AgentFile(), Section("KeyExpirationMins=9\r\n"), 0600));
  // The agent's file still loads, giving 9, while the security file's TrustMode is ignored.
  FreshLoad();
  EXPECT_EQ(TnxKovaKeyExpirationMins.load(), 9);
  EXPECT_EQ(TnxKovaTrustMode.load(), TRUST_BY_CERT);
  TnxKovaSaveTnxkovdIniFile(ws);
  // The save must leave the existing file byte for byte as it was and create no general file.
  EXPECT_EQ(ReadFile(Security()), Generated(Section("TrustMode=TrustByName\r\n")));
  EXPECT_FALSE(kovatest::FileExists(General()));
}

TEST_F(IniTest, WriterSplitsTheKindsIntoTheirFiles) {
  // DiscoveryGroup and DiscoveryGroup3 belong to different kinds, so a key has to be matched whole
  // and not by its beginning. More belongs to neither file and is left out of both.
  SetPoolString(&ws->UserOptions,
                "Scheduler=off;TrustMode=TrustByAll;DiscoveryGroup3=7;DiscoveryGroup=2;More=1;AgentKey=x;"
                "DefaultLanguage=ger",
                &ws->MemoryRoot, &ws->MemoryGroup, "test", __LINE__);
  std::string general, security;
  WriteConfigurationSection(ws, ws->UserOptions, OPTION_KIND_GENERAL, &general);
  WriteConfigurationSection(ws, ws->UserOptions, OPTION_KIND_SECURITY, &security);
  // Within each file the options keep the order they have in the option text.
  EXPECT_EQ(general, Section("Scheduler=off\r\nDiscoveryGroup=2\r\nDefaultLanguage=ger\r\n"));
  EXPECT_EQ(security, Section("TrustMode=TrustByAll\r\nDiscoveryGroup3=7\r\nAgentKey=x\r\n"));
}

TEST_F(IniTest, EmptyAndMissingOptionText) {
  std::string general, security;
  WriteConfigurationSection(ws, "", OPTION_KIND_GENERAL, &general);
  WriteConfigurationSection(ws, "", OPTION_KIND_SECURITY, &security);
  EXPECT_EQ(general, "[KOVDConfiguration]\r\n");
  // With no options the security section still ends in a blank line, while the general one stops
  // after its heading.
  EXPECT_EQ(security, "[KOVDConfiguration]\r\n\r\n");
  std::string none;
  // A null option text writes nothing, not even the heading, unlike an empty one.
  WriteConfigurationSection(ws, nullptr, OPTION_KIND_SECURITY, &none);
  EXPECT_EQ(none, "");
}

TEST_F(IniTest, SavedFilesAreOwnerOnly) {
  // With an empty umask no permission bits are taken away, so the 0600 must come from the save
  // itself. The mask belongs to the whole process and is put back straight after.
  const mode_t old = umask(0);
  TnxKovaSaveTnxkovdIniFile(ws);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(General().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file with wider permissions must be narrowed again by the next save.
  ASSERT_EQ(chmod(Security().c_str(), 0644), 0);
  TnxKovaSaveTnxkovdIniFile(ws);
  ASSERT_EQ(stat(Security().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniTest, SaveWritesTheOptionsBack) {
  TnxKovaConfigureUserOptions(ws, "Scheduler", "off");
  TnxKovaConfigureUserOptions(ws, "AnonymousAccess", "on");
  TnxKovaConfigureUserOptions(ws, "TrustMode", "TrustByName");
  TnxKovaSaveTnxkovdIniFile(ws);
  // SleepModeCheck was never configured here; the save adds it from its flag bit. AnonymousAccess
  // keeps the spelling "on" that it was given.
  EXPECT_EQ(ReadFile(General()),
            Generated(Section("Scheduler=off\r\nAnonymousAccess=on\r\nSleepModeCheck=false\r\n")));
  EXPECT_EQ(ReadFile(Security()), Generated(Section("TrustMode=TrustByName\r\n")));

  // Before a save, anonymous access off is written out, and the sleep-mode check follows its bit.
  TnxKovaConfigureUserOptions(ws, "AnonymousAccess", "off");
  ws->Flags.fetch_or(OPTION_SLEEP_MODE_CHECK);
  // The changed AnonymousAccess moves behind TrustMode as "false", and SleepModeCheck becomes
  // "true" because its bit was set directly above.
  MapLocalSecurityAccess(ws, 1);
  EXPECT_EQ(Options(), "Scheduler=off;TrustMode=TrustByName;AnonymousAccess=false;SleepModeCheck=true");
}

TEST_F(IniTest, LocalSecurityAccessBecomesThePair) {
  ASSERT_TRUE(WriteFile(AgentFile(), Section("LocalSecurityAccess=yes\r\n"), 0600));
  FreshLoad();
  // "yes" means enabled and not anonymous, which the save below writes as type Administrator.
  EXPECT_NE(ws->Flags.load() & OPTION_LOCAL_ACCESS_ENABLED, 0u);
  EXPECT_EQ(ws->Flags.load() & OPTION_LOCAL_ACCESS_ANONYMOUS, 0u);
  TnxKovaSaveTnxkovdIniFile(ws);
  const std::string general = ReadFile(General()), security = ReadFile(Security());
  // The line break in front of the key makes the search match a whole line and not the end of a
  // longer key.
  EXPECT_NE(general.find("\r\nLocalSecurityAccess=true\r\n"), std::string::npos) << general;
  EXPECT_NE(security.find("\r\nLocalAccessEnabled=true\r\n"), std::string::npos) << security;
  EXPECT_NE(security.find("\r\nLocalAccessType=Administrator\r\n"), std::string::npos) << security;

  // The saved pair loads to the same state, with the agent's file saying nothing.
  ASSERT_TRUE(WriteFile(AgentFile(), Section(""), 0600));
  // An empty agent section means that the state can only come from the two generated files.
  FreshLoad();
  EXPECT_NE(ws->Flags.load() & OPTION_LOCAL_ACCESS_ENABLED, 0u);
  EXPECT_EQ(ws->Flags.load() & OPTION_LOCAL_ACCESS_ANONYMOUS, 0u);

  // The generated files are read after the agent's: on a machine without them, the
  // agent's file decides.
  unlink(General().c_str());
  unlink(Security().c_str());
  ASSERT_TRUE(WriteFile(AgentFile(), Section("LocalSecurityAccess=no\r\n"), 0600));
  FreshLoad();
  EXPECT_EQ(ws->Flags.load() & OPTION_LOCAL_ACCESS_ENABLED, 0u);
  EXPECT_EQ(Options().find("LocalAccessEnabled"), std::string::npos) << Options();
}

TEST_F(IniTest, RefusedLinesNeverReachTheFiles) {
  // Written as it stands, this value would end its line and open a [LoginUrls] section in the
  // file.
  TnxKovaConfigureUserOptions(ws, "ClientProxy", "http://p\r\n[LoginUrls]\r\nUrl=/");
  TnxKovaConfigureUserOptions(ws, "Agent=Key", "1");
  // The option text separates its entries with ';', so this value would turn into a second option.
  // It is refused whole and not cut at the semicolon.
  TnxKovaConfigureUserOptions(ws, "AgentKey", "a;LoginUrls=/");
  TnxKovaSaveTnxkovdIniFile(ws);
  for (const std::string &file : {ReadFile(General()), ReadFile(Security())}) {
    EXPECT_EQ(file.find("LoginUrls"), std::string::npos) << file;
    EXPECT_EQ(file.find("Agent"), std::string::npos) << file;
  }
}

TEST_F(IniTest, ListsSurviveASaveAndReload) {
  // Semicolons would split the option text, so the list is stored with commas: "ms1;ms2 ms3"
  // becomes "ms1,ms2 ms3".
  TnxKovaConfigureUserOptions(ws, "ZRNameList", "ms1;ms2 ms3");
  TnxKovaConfigureUserOptions(ws, "OperatorIPInclude", "10.0.0.1;192.168.1.1-192.168.1.20");
  // Both lists are noted before the save, so the reload is compared with what was really in force.
  const std::string names = TnxKovaCopyZRNameList();
  const std::string set = FormatIPRangeSet(ws, IpRangeSetIndex(IP_GROUP_OPERATOR, true), ',');
  TnxKovaSaveTnxkovdIniFile(ws);
  FreshLoad();
  EXPECT_EQ(TnxKovaCopyZRNameList(), names);
  EXPECT_EQ(FormatIPRangeSet(ws, IpRangeSetIndex(IP_GROUP_OPERATOR, true), ','), set);
  EXPECT_EQ(set, "10.0.0.1,192.168.1.1-192.168.1.20");
  EXPECT_NE(Options().find("ZRNameList=ms1,ms2 ms3"), std::string::npos) << Options();
  EXPECT_NE(Options().find("OperatorIPInclude=10.0.0.1,192.168.1.1-192.168.1.20"), std::string::npos) << Options();
}

TEST_F(IniTest, LoginUrlsAreListedOnce) {
  // Accepted keys are "Url" and its beginnings, down to the empty one, so U and "=/d/" count while
  // url2 and Other do not. An empty value is dropped. 258 characters are the longest value taken;
  // 259 are left out.
  const std::string text = "[LoginUrls]\r\nUrl=/a/login\r\nurl2=/b/\r\nOther=/no/\r\nU=/c/\r\n=/d/\r\nUrl=\r\n" +
                           std::string("Url=") + std::string(258, 'x') + "\r\nUrl=" + std::string(259, 'y') + "\r\n";
  ASSERT_TRUE(WriteFile(AgentFile(), text, 0600));
  FreshLoad();
  const std::string first = ws->LoginUrls ? ws->LoginUrls : "";
  EXPECT_EQ(first, "/a/login;/c/;/d/;" + std::string(258, 'x'));
  TnxKovaSaveTnxkovdIniFile(ws);  // releases the kept text
  TnxKovaLoadIniFiles(ws);
  // Loading twice more must not append the same addresses again.
  TnxKovaLoadIniFiles(ws);
  EXPECT_STREQ(ws->LoginUrls, first.c_str());
}

TEST_F(IniTest, HomePageFileRecords) {
  // The mode words may be shortened: CopyAlw&UseAlwa still gives 2, and the blanks around ';' and
  // '&' in the first line do not matter. "Other" is not a beginning of "File", so its value comes
  // back uncut with mode 0.
  ASSERT_TRUE(WriteFile(AgentFile(),
                        "[HomePageFiles]\r\n"
                        "File=a.htm ; CopyNewer & UseVersion\r\n"
                        "file=b.htm;CopyAlw&UseAlwa\r\n"
                        "Other=c.htm;CopyNewer\r\n"
                        "F=d.htm\r\n"
                        "[LoginUrls]\r\n"
                        "Url=/x\r\n",
                        0600));
  struct Expected {
    const char *value;
    int mode;
  } expected[] = {{"a.htm", 6}, {"b.htm", 2}, {"c.htm;CopyNewer", 0}, {"d.htm", 0}};
  // A null cursor starts at the first record; each call moves it on, so the same variable has to
  // be passed throughout.
  void *cursor = nullptr;
  for (const Expected &e : expected) {
    char value[260];
    // The mode starts at -1, which no record here expects, so a call that failed to set it would
    // show.
    int length = 0, mode = -1;
    TnxKovaServerHooks.GetHomePageFileRecord(ws, &cursor, &length, value, sizeof value, &mode);
    ASSERT_NE(length, 0) << e.value;
    EXPECT_STREQ(value, e.value);
    EXPECT_EQ(mode, e.mode) << e.value;
  }
  char value[260];
  int length = 1, mode = 0;
  GetHomePageFileRecord(ws, &cursor, &length, value, sizeof value, &mode);
  // After the fourth record the length is set to 0, which marks the end; the entry under
  // [LoginUrls] is not returned. Starting from 1 shows that the call itself wrote the zero.
  EXPECT_EQ(length, 0);
}

TEST_F(IniTest, HooksAreInstalled) {
  EXPECT_EQ(TnxKovaServerHooks.LoadIniFiles, &TnxKovaLoadIniFiles);
  EXPECT_EQ(TnxKovaServerHooks.SaveIniFiles, &TnxKovaSaveTnxkovdIniFile);
  EXPECT_EQ(TnxKovaServerHooks.ResetUserOptions, &ResetUserOptions);
  EXPECT_EQ(TnxKovaServerHooks.ConfigureUserOptions, &TnxKovaConfigureUserOptions);
  EXPECT_TRUE(TnxKovaServerHooks.IsKnownOptionKey("TrustMode"));
}

}  // namespace

namespace {

// The hook is a plain function pointer and can capture nothing, so it reports through these two
// variables.
std::vector<std::string> g_notified;
bool g_locksFree = true;

int RecordNotice(WorkingSet *, const char *url, int, int, int (*)(HttpClient *), void *) {
  g_notified.emplace_back(url);
  // The save holds no numbered lock while a request waits for its answer.
  g_locksFree = g_locksFree && kovatest::FinishesInTime([] {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    OSCriticalSection(CS_FILES, "test", __LINE__);
    OSEndCriticalSection(CS_FILES, "test", __LINE__);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  });
  return 0;
}

TEST_F(IniTest, MainPortAsksTheOtherInstancesToReload) {
  // Ports 2301 and -1 give no request. The two records with 49401 give one each, so equal ports
  // are not merged.
  struct Record {
    const char *name, *port;
  } records[] = {{"/", "2301"}, {"/a", "49400"}, {"/b", "-1"}, {"/c", "2301"}, {"/d", "49401"}, {"/e", "49401"}};
  // The vector has its full size before the records are linked, so the Next pointers into it stay
  // valid.
  std::vector<KOVAIsapiReference> extensions(std::size(records));
  for (size_t i = 0; i < extensions.size(); ++i) {
    snprintf(extensions[i].Name, sizeof extensions[i].Name, "%s", records[i].name);
    snprintf(extensions[i].HostInetPort, sizeof extensions[i].HostInetPort, "%s", records[i].port);
    extensions[i].Next = i + 1 < extensions.size() ? &extensions[i + 1] : nullptr;
  }
  ws->Extensions = extensions.data();
  TnxKovaServerHooks.ClientGetUrl = RecordNotice;
  g_notified.clear();
  // The same records are already in place here, so the empty list depends on the port of this
  // instance alone.
  TnxKovaSaveTnxkovdIniFile(ws);
  EXPECT_TRUE(g_notified.empty());  // an agent instance asks nobody

  ws->Port = uint32_t(kWbemPort);
  TnxKovaSaveTnxkovdIniFile(ws);
  EXPECT_EQ(g_notified, (std::vector<std::string>{"http://127.0.0.1:49400/Proxy/ReloadIniFile",
                                                  "http://127.0.0.1:49401/Proxy/ReloadIniFile",
                                                  "http://127.0.0.1:49401/Proxy/ReloadIniFile"}));
  EXPECT_TRUE(g_locksFree);
  // The records are local to this test, so they are detached before they go out of scope and leave
  // a dangling pointer in the working set.
  ws->Extensions = nullptr;
}

}  // namespace
