// HMAC-SHA-256 of the library beside OpenSSL's, on the same inputs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "protocol/hmac.h"

namespace {

// Times both implementations on equal messages of 64 bytes, 1 KiB and 1 MiB under one shared key,
// and reports throughput in bytes per second.
const std::string key = "5b1f0e2a-7d34-4e9c-a6b8-0f3c2d9e71a4";

void BM_corvane_hmac(benchmark::State& state) {
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // The message comes first and the key second, the reverse of OpenSSL's HMAC below.
        benchmark::DoNotOptimize(hmac_sha256(data, key));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_openssl_hmac(benchmark::State& state) {
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    // Room for the longest digest OpenSSL supports; SHA-256 fills 32 bytes of it.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_length = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &out_length);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_corvane_hmac)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_openssl_hmac)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK_MAIN();
