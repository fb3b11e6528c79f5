// The check of a downloaded component before it may be installed: its size
// and SHA-256 (target: 200 MiB in under 1 s on one core), and the whole check
// with the Ed25519 signature over the same bytes. The file is read from the
// page cache; the "cold" case drops it from the cache before each run.
//
// Scratch goes below $VANTREL_BENCH_DIR (default: the system's temporary
// folder); the file takes 200 MiB there.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "server/update/keys.hpp"
#include "server/update/manifest.hpp"
#include "server/update/updater.hpp"

namespace update_verify_bench {

namespace fs = std::filesystem;

constexpr std::uint64_t kComponentBytes = 200ull * 1024 * 1024;

struct Fixture {
  fs::path dir;
  fs::path file;
  update::manifest::ComponentEntry entry;
  std::vector<update::keys::PublicKey> keys;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
          ("vantrel-update-verify-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "core";
    std::vector<unsigned char> bytes(kComponentBytes);
    randombytes_buf(bytes.data(), bytes.size());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      entry.sha256 += hex[digest[i] >> 4];
      entry.sha256 += hex[digest[i] & 15];
    }
    entry.size = kComponentBytes;

    update::keys::PublicKey pk{};
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk.data(), sk);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, bytes.data(), bytes.size(), sk);
    std::string b64(sodium_base64_ENCODED_LEN(sizeof sig, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.find('\0'));
    entry.signature = b64;
    entry.key_id = update::keys::key_id(pk);
    keys.push_back(pk);
  }
  ~Fixture() { fs::remove_all(dir); }

  void drop_from_cache() const {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Size and digest only: a key id that no trusted key has ends the check
// right after the digest matched.
void BM_VerifySizeAndDigest(benchmark::State& state) {
  auto& f = fixture();
  auto entry = f.entry;
  entry.key_id = std::string(64, '0');
  const bool cold = state.range(0) != 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      f.drop_from_cache();
      state.ResumeTiming();
    }
    auto result = update::updater::verify_file(f.file, entry, f.keys);
    if (result || result.error().kind() != update::Error::Kind::unknown_key) state.SkipWithError("not the digest path");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kComponentBytes));
}
BENCHMARK(BM_VerifySizeAndDigest)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole check, signature included.
void BM_VerifyComponent(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto result = update::updater::verify_file(f.file, f.entry, f.keys);
    if (!result) state.SkipWithError(result.error().text().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kComponentBytes));
}
BENCHMARK(BM_VerifyComponent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace update_verify_bench
