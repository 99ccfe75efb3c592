// Shared set-up of the help aggregation tests: an instance whose configuration base and
// agent directories lie in the test's directory, agent records built by the test, the
// event log caught in the test's directory, and the sitemap and search texts the cases
// are made of.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/help_aggregate.h"
#include "agents/help_records.h"
#include "foundation/debug.h"
#include "foundation/os_locks.h"
#include "server/agent_record.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {

// A sitemap file: header, the list, footer. Items are given as list text.
inline std::string Sitemap(const std::string &items) {
  return "<html><head></head><body>\r\n<ul>\r\n" + items + "</ul>\r\n</body></html>\r\n";
}
inline std::string Item(const std::string &name, const std::string &local = "") {
  std::string text = "<li><object type=\"text/sitemap\">\r\n<param name=\"Name\" value=\"" + name + "\">\r\n";
  if (!local.empty()) text += "<param name=\"Local\" value=\"" + local + "\">\r\n";
  return text + "</object>\r\n";
}
// An index item: the keyword, then a Name and a Local per topic.
inline std::string Keyword(const std::string &keyword,
                           const std::vector<std::pair<std::string, std::string>> &topics) {
  std::string text = "<li><object type=\"text/sitemap\">\r\n<param name=\"Name\" value=\"" + keyword + "\">\r\n";
  for (const auto &topic : topics) {
    text += "<param name=\"Name\" value=\"" + topic.first + "\">\r\n";
    text += "<param name=\"Local\" value=\"" + topic.second + "\">\r\n";
  }
  return text + "</object>\r\n";
}

class HelpTest : public HermeticTest {
 protected:
  void SetUp() override {
    ws_ = std::make_unique<WorkingSet>();
    parameters_ = std::make_unique<StartupParameters>();
    ws_->Size = sizeof(WorkingSet);
    ws_->Parameters = parameters_.get();
    parameters_->Size = sizeof(StartupParameters);
    snprintf(parameters_->WBEMDirectory, sizeof parameters_->WBEMDirectory, "%s/base", dir_.path().c_str());
    snprintf(parameters_->ExtensionBase, sizeof parameters_->ExtensionBase, "%s/ext", dir_.path().c_str());
    mkdir((dir_ / "base").c_str(), 0755);
    mkdir((dir_ / "base/homepage").c_str(), 0755);
    mkdir((dir_ / "ext").c_str(), 0755);
    log_ = dir_ / "log/TNXKOVD.LOG";
    mkdir((dir_ / "log").c_str(), 0755);
    DebugSetEventLogPath(log_.c_str());
  }
  void TearDown() override { DebugSetEventLogPath(nullptr); }

  // A record appended to the configuration; its URL base "<dir>/<directory>".
  AgentRecord *AddAgent(const std::string &name, const std::string &directory) {
    records_.emplace_back();
    AgentRecord *record = &records_.back();
    snprintf(record->Name, sizeof record->Name, "%s", name.c_str());
    snprintf(record->UrlBase, sizeof record->UrlBase, "%s", (dir_ / directory).c_str());
    mkdir(record->UrlBase, 0755);
    AgentRecord **link = &ws_->AgentConfiguration;
    while (*link) link = &(*link)->Next;
    *link = record;
    return record;
  }
  // An ini file of the record naming the three help files (empty: none).
  AgentIniFile *AddIni(AgentRecord *record, const std::string &file, const std::string &contents,
                       const std::string &index = "", const std::string &search = "") {
    files_.emplace_back();
    AgentIniFile *ini = &files_.back();
    snprintf(ini->FileName, sizeof ini->FileName, "%s", file.c_str());
    ini->HelpContents = Keep(contents);
    ini->HelpIndex = Keep(index);
    ini->HelpSearch = Keep(search);
    AgentIniFile **link = &record->IniFiles;
    while (*link) link = &(*link)->Next;
    *link = ini;
    return ini;
  }

  void Aggregate() {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    EXPECT_EQ(AggregateHelpFiles(ws_.get()), 0);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }

  std::string OutputPath(const char *name) const { return dir_.path() + "/base/homepage/" + name; }
  std::string Output(const char *name) const { return ReadFile(OutputPath(name)); }
  bool HasOutput(const char *name) const { return FileExists(OutputPath(name)); }
  std::string Contents() const { return Output("tnxhelp.hhc"); }
  std::string Index() const { return Output("tnxhelp.hhk"); }
  std::string Search() const { return Output("tnxhelp.hhs"); }

  // The names in the homepage directory.
  std::set<std::string> HomepageNames() const {
    std::set<std::string> names;
    if (DIR *d = opendir(OutputPath("").c_str())) {
      while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      closedir(d);
    }
    return names;
  }

  // The messages of the "HELPFILE ERROR" events written so far, oldest first.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    std::string content = ReadFile(log_);
    if (content.size() < 9) return events;
    size_t end = std::stoul(content.substr(0, 8), nullptr, 16);
    std::string text = content.substr(9, end > 9 ? end - 9 : 0);
    const std::string head = "\nHELPFILE ERROR   Severity=1   ";
    for (size_t at = text.find(head); at != std::string::npos;) {
      size_t time_end = text.find('\n', at + head.size());
      size_t next = text.find(head, time_end);
      events.push_back(text.substr(time_end + 1, (next == std::string::npos ? text.size() : next) - time_end - 1));
      at = next;
    }
    // Every entry of the log is one of these: kind 64, severity 1.
    size_t entries = 0;
    for (size_t at = text.find("   Severity="); at != std::string::npos; at = text.find("   Severity=", at + 1)) ++entries;
    EXPECT_EQ(entries, events.size()) << text;
    return events;
  }
  bool HasEvent(const std::string &message) const {
    for (const std::string &event : Events()) {
      if (event == message) return true;
    }
    return false;
  }

  std::unique_ptr<WorkingSet> ws_;
  std::unique_ptr<StartupParameters> parameters_;
  std::deque<AgentRecord> records_;
  std::deque<AgentIniFile> files_;
  std::deque<std::string> texts_;
  std::string log_;

 private:
  char *Keep(const std::string &text) {
    if (text.empty()) return nullptr;
    texts_.push_back(text);
    return texts_.back().data();
  }
};

}  // namespace kovatest
