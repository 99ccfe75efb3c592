// MD5: our digest against OpenSSL's EVP MD5 on the same inputs in one run — the hex
// digest of 16- and 64-byte texts and the digest of 1 MiB — printed as ratios
// ours/OpenSSL after the usual table.
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/md5.h"

#include "ratio_reporter.h"

namespace {

// Runs equal inputs through both digests and compares the time per call. Text builds the short
// inputs from repeating lower-case letters, so index 26 is 'a' again and no zero byte ends the
// string early for MD5HexDigest, which is given no length. The hex benchmarks include the
// conversion to text, which OpenSslHexDigest adds on the OpenSSL side, while the 1 MiB ones time
// the raw digest alone. main pairs the results by benchmark name.
std::string Text(size_t length) {
  std::string text(length, 'a');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Writes two digits per byte, high half first, so 0xA7 becomes "A7". The 16 bytes of an MD5 need
// 33 characters in out, terminator included.
void OpenSslHexDigest(const std::string &text, char *out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  out[2 * length] = '\0';
}

void BM_Ours_HexDigest(benchmark::State &state) {
  std::string text = Text(static_cast<size_t>(state.range(0)));
  char out[33];
  for (auto _ : state) {
    MD5HexDigest(text.c_str(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_HexDigest(benchmark::State &state) {
  std::string text = Text(static_cast<size_t>(state.range(0)));
  char out[33];
  for (auto _ : state) {
    OpenSslHexDigest(text, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Ours_Digest1MiB(benchmark::State &state) {
  std::vector<uint8_t> data(1 << 20, 0x5A);
  uint8_t digest[16];
  for (auto _ : state) {
    // The context carries the running state from MD5Update to MD5Final, so each round has to begin
    // with MD5Init.
    tnxkova::MD5_CTX context;
    tnxkova::MD5Init(&context);
    tnxkova::MD5Update(&context, data.data(), data.size());
    tnxkova::MD5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_OpenSSL_Digest1MiB(benchmark::State &state) {
  std::vector<uint8_t> data(1 << 20, 0x5A);
  // Room for the largest digest OpenSSL can return; MD5 fills the first 16 bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// Each Arg adds a suffix such as /16 to the name, which main repeats. MD5 padding takes at least 9
// bytes, so 16 bytes fit one 64-byte block (25), while 64 bytes need two (73).
BENCHMARK(BM_Ours_HexDigest)->Arg(16)->Arg(64);
BENCHMARK(BM_OpenSSL_HexDigest)->Arg(16)->Arg(64);
BENCHMARK(BM_Ours_Digest1MiB);
BENCHMARK(BM_OpenSSL_Digest1MiB);

// The console table, then one line per pair: our time over OpenSSL's.
}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(argc, argv,
                                  {{"ours/OpenSSL MD5HexDigest 16 bytes", "BM_Ours_HexDigest/16", "BM_OpenSSL_HexDigest/16"},
                                   {"ours/OpenSSL MD5HexDigest 64 bytes", "BM_Ours_HexDigest/64", "BM_OpenSSL_HexDigest/64"},
                                   {"ours/OpenSSL MD5 over 1 MiB", "BM_Ours_Digest1MiB", "BM_OpenSSL_Digest1MiB"}});
}
