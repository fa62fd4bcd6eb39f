// Download throughput from a local HTTPS server: download_model_file (ranged request, hashing
// while receiving, flushing, hashing again before and after publishing) against the plain curl
// command writing the same file in the same run, and against curl followed by the same flush and
// verification done with the command-line tools; and one verification pass against the openssl
// command.

#include "app/models/model_download.h"

#include "app/models/sha256.h"
#include "testing/https_test_server.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

using namespace quillsong;
using quillsong::testing::HttpsTestServer;
using quillsong::testing::TempDir;
namespace fs = std::filesystem;

extern char **environ;

namespace {

constexpr std::size_t file_size = 64 << 20;

struct Fixture {
    Fixture() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        contents.resize(file_size);
        std::uint32_t x = 1;
        for (char &c : contents) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        Sha256 sha;
        sha.update(contents);
        artifact = Artifact{sha.finish_hex(), contents.size()};
        server = std::move(HttpsTestServer::start().value());
        server->add_file("/bench/model.onnx", contents);
        policy.ca_file = server->ca_file().string();
        url = server->base_url() + "/bench/model.onnx";
    }

    std::string contents;
    Artifact artifact;
    std::unique_ptr<HttpsTestServer> server;
    ModelDownloadPolicy policy;
    std::string url;
    TempDir dir;
};

Fixture &fixture() {
    static Fixture instance;
    return instance;
}

void BM_DownloadModelFile(benchmark::State &state) {
    Fixture &f = fixture();
    const fs::path destination = f.dir / "model.onnx";
    for (auto _ : state) {
        auto result =
            download_model_file(f.policy, f.url, destination, f.artifact, CancelSignal(), {});
        if (!result) {
            state.SkipWithError(result.error().message().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_DownloadModelFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the curl command fetching the same file with the same TLS trust.
void BM_CurlCommand(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string destination = (f.dir / "curl-copy").string();
    const std::string ca = f.policy.ca_file;
    for (auto _ : state) {
        const char *argv[] = {"curl",        "--silent", "--show-error", "--fail",
                              "--cacert",    ca.c_str(), "--output",     destination.c_str(),
                              f.url.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ) !=
            0) {
            state.SkipWithError("could not start curl");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        state.PauseTiming();
        fs::remove(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline doing the same work with the command-line tools: curl writes the file, sync flushes
// it, and openssl hashes it twice (the checks before and after publishing; the digest taken while
// receiving has no counterpart here).
void BM_CurlSyncAndTwoDigestsCommand(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string destination = (f.dir / "curl-verified").string();
    const std::string ca = f.policy.ca_file;
    const char *script = "curl --silent --show-error --fail --cacert \"$0\" --output \"$1\" \"$2\" "
                         "&& sync \"$1\" && openssl dgst -sha256 \"$1\" >/dev/null "
                         "&& openssl dgst -sha256 \"$1\" >/dev/null";
    for (auto _ : state) {
        const char *argv[] = {"sh",          "-c",   script, ca.c_str(), destination.c_str(),
                              f.url.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            state.SkipWithError("could not start sh");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl, sync or openssl failed");
            return;
        }
        state.PauseTiming();
        fs::remove(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_CurlSyncAndTwoDigestsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// One verification pass over a cached file (a download makes three: while receiving, before and
// after publishing), against the openssl command hashing the same file.
void BM_HashModelFile(benchmark::State &state) {
    Fixture &f = fixture();
    const fs::path path = f.dir / "hashed.onnx";
    quillsong::testing::write_file(path, f.contents);
    for (auto _ : state) {
        auto result = hash_model_file(path, f.artifact, CancelSignal());
        if (!result || *result != ModelFileState::Valid) {
            state.SkipWithError("hash failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_HashModelFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgstCommand(benchmark::State &state) {
    Fixture &f = fixture();
    const std::string path = (f.dir / "hashed.onnx").string();
    quillsong::testing::write_file(path, f.contents);
    for (auto _ : state) {
        const char *argv[] = {"sh", "-c", "openssl dgst -sha256 \"$0\" >/dev/null", path.c_str(),
                              nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            state.SkipWithError("could not start openssl");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("openssl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_OpensslDgstCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
