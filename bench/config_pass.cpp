// One configuration pass over a shared configuration file of 20 records (the shared
// open with its lock, the bounded read, the composition, the write and the cut)
// against a bare open, read, write and ftruncate of the same bytes, printed as a ratio
// after the usual report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/foundation.h"
#include "server/config_file.h"
#include "server/extension_file.h"
#include "server/working_set.h"

#include "ratio_reporter.h"

namespace {

constexpr int kOtherRecords = 19;
constexpr uint32_t kOwnInstance = 0x4000;

struct Setup {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  std::string base;
  std::string path;
  std::vector<std::string> files;

  Setup() {
    char pattern[] = "/tmp/kova-bench-XXXXXX";
    base = mkdtemp(pattern);
    OSInitializeCriticalSections("bench", __LINE__);
    ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
    parameters.Size = sizeof parameters;
    snprintf(parameters.KOVAName, sizeof parameters.KOVAName, "benchagent");
    snprintf(parameters.WBEMDirectory, sizeof parameters.WBEMDirectory, "%s", base.c_str());
    ws->Parameters = &parameters;
    ws->ConfigurationId = kOwnInstance;
    ws->Port = 49400;
    snprintf(ws->SystemName, sizeof ws->SystemName, "BENCHHOST");
    snprintf(ws->DeviceId, sizeof ws->DeviceId, "BENCHHOST");
    path = TnxKovaConfigurationPath(ws);

    // The other instances' records, each with its extension file so that the pass
    // keeps them; the first pass adds the own record as the twentieth.
    KOVDHeader header;
    snprintf(header.ComputerName, sizeof header.ComputerName, "BENCHHOST");
    snprintf(header.DeviceId, sizeof header.DeviceId, "BENCHHOST");
    std::vector<uint8_t> image;
    EncodeKOVDHeader(header, image);
    for (int i = 0; i < kOtherRecords; ++i) {
      KOVARecord record;
      snprintf(record.Name, sizeof record.Name, "agent%02d", i);
      record.InstanceNumber = uint32_t(0x100 + i);
      record.Port = uint32_t(49401 + i);
      EncodeKOVARecord(record, image);
      files.push_back(TnxKovaExtensionFilePath(ws, record.InstanceNumber));
      const int fd = open(files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, image.data(), image.size()) != ssize_t(image.size())) perror("config_pass: write");
      close(fd);
    }
    Pass();
  }
  ~Setup() {
    for (const std::string &file : files) unlink(file.c_str());
    unlink(path.c_str());
    rmdir(base.c_str());
  }

  void Pass() {
    OSCriticalSection(CS_SERVER, "bench", __LINE__);
    TnxKovaRunConfigurationPass(ws);
    OSEndCriticalSection(CS_SERVER, "bench", __LINE__);
  }
};

Setup &TheSetup() {
  static Setup setup;
  return setup;
}

void ConfigurationPass(benchmark::State &state) {
  Setup &s = TheSetup();
  for (auto _ : state) s.Pass();
  struct stat status;
  if (stat(s.path.c_str(), &status) != 0 || status.st_size != off_t(kKOVDHeaderBytes + 20 * kKOVARecordBytes))
    state.SkipWithError("the file does not hold 20 records");
}

void BareReadAndWrite(benchmark::State &state) {
  Setup &s = TheSetup();
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    const int fd = open(s.path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    bytes.resize(size_t(status.st_size));
    benchmark::DoNotOptimize(read(fd, bytes.data(), bytes.size()));
    benchmark::DoNotOptimize(pwrite(fd, bytes.data(), bytes.size(), 0));
    benchmark::DoNotOptimize(ftruncate(fd, off_t(bytes.size())));
    close(fd);
  }
}

BENCHMARK(ConfigurationPass);
BENCHMARK(BareReadAndWrite);

// Prints the two figures and their ratio after the usual report.
}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(
      argc, argv,
      {{"configuration pass, 20 records / bare open + read + write + ftruncate", "ConfigurationPass",
        "BareReadAndWrite"}});
}
