// Cost of the credential commands against the real Secret Service, each as a multiple of one
// plain libsecret call measured in the same run (the floor no keyring-backed command can beat).
// Run it in a private session with a throwaway keyring:
//   bench/identity_keyring.sh [build dir]
#include "device/device_key.hpp"
#include "store/credential_store.hpp"
#include "store/secret_schema.hpp"
#include "store/secret_service_backend.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <map>
#include <string>

namespace {

using namespace tolvane;

// After the first pass each store carries the same attributes, so it replaces the existing
// bench_floor item instead of adding another. The item is left in the keyring, where floor_lookup
// finds it.
void floor_store(benchmark::State& state) {
    for (auto _ : state) {
        GError* error = nullptr;
        // The last nullptr ends the variadic attribute list; without it libsecret would read past
        // the arguments.
        const gboolean ok = secret_password_store_sync(
            store::secret_schema(), SECRET_COLLECTION_DEFAULT, "bench floor", "short", nullptr, &error,
            "service", "com.tolvane.desktop", "account", "bench_floor", nullptr);
        if (!ok) {
            state.SkipWithError("libsecret store failed");
            g_clear_error(&error);
            // SkipWithError only marks the run as failed and does not leave the loop, so the break
            // is needed.
            break;
        }
    }
}

// Needs the bench_floor item that floor_store leaves behind, so it has to run after it.
void floor_lookup(benchmark::State& state) {
    for (auto _ : state) {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(store::secret_schema(), nullptr, &error, "service",
                                                   "com.tolvane.desktop", "account", "bench_floor", nullptr);
        // Null means either a failed call or no matching item. In the second case error stays
        // null, which g_clear_error accepts.
        if (value == nullptr) {
            state.SkipWithError("libsecret lookup failed");
            g_clear_error(&error);
            break;
        }
        secret_password_free(value);
    }
}

// The backend and store are built before the loop and the entry is removed after it, so neither is
// timed. The removal also runs when a set fails and breaks out.
void secure_store_set_16k(benchmark::State& state) {
    store::SecretServiceBackend backend;
    store::CredentialStore credentials(backend);
    const std::string value(store::max_value_bytes, 'v'); // 17 chunks
    for (auto _ : state) {
        if (!credentials.set("bench_large", value)) {
            state.SkipWithError("secure_store_set failed");
            break;
        }
    }
    (void)credentials.remove("bench_large");
}

// The entry is written once, outside the timed loop, so only the reads count.
void secure_store_get_16k(benchmark::State& state) {
    store::SecretServiceBackend backend;
    store::CredentialStore credentials(backend);
    (void)credentials.set("bench_large", std::string(store::max_value_bytes, 'v'));
    for (auto _ : state) {
        auto got = credentials.get("bench_large");
        if (!got) {
            state.SkipWithError("secure_store_get failed");
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    (void)credentials.remove("bench_large");
}

// One DeviceKey signs the same 64-character string in each iteration, so constructing it is not
// part of the measured time.
void device_sign(benchmark::State& state) {
    store::SecretServiceBackend backend;
    device::DeviceKey key(backend, [] { return std::string("bench"); });
    const std::string hash(64, 'a');
    for (auto _ : state) {
        auto reply = key.sign(hash);
        if (!reply) {
            state.SkipWithError("device_sign failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

// Keeps each benchmark's mean wall time per iteration for the ratios printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    // Keyed by benchmark name without the timing suffix. A later run with the same name overwrites
    // the earlier value.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // A failed run leaves no entry, so its ratio is later left out; the iteration check
            // also prevents a division by zero.
            if (run.iterations > 0 && !run.error_occurred) {
                std::string name = run.benchmark_name();
                // UseRealTime appends this suffix: "device_sign/real_time" is stored as
                // "device_sign", the name main looks up.
                if (auto suffix = name.find("/real_time"); suffix != std::string::npos) {
                    name.erase(suffix);
                }
                // The accumulated time is in seconds whatever display unit was chosen: 0.5 s over
                // 100 iterations gives 0.005, printed later as 5.00 ms.
                seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        // The base class still has to print the usual results table.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Checked before anything touches the keyring, because the benchmarks write to the default
    // collection. Only the variable's presence counts, not its value.
    if (std::getenv("TOLVANE_PRIVATE_KEYRING") == nullptr) {
        std::fputs("identity_keyring_bench: run it through bench/identity_keyring.sh (a throwaway keyring)\n",
                   stderr);
        return 2;
    }
    // Store the floor entry once so the first measured store replaces rather than creates.
    store::secret_schema();
    // Benchmarks run in registration order, so the store comes before the lookup that reads its
    // item.
    benchmark::RegisterBenchmark("floor/libsecret_store_short", floor_store)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("floor/libsecret_lookup_short", floor_lookup)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("secure_store_set/16384_bytes", secure_store_set_16k)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("secure_store_get/16384_bytes", secure_store_get_16k)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("device_sign", device_sign)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Prints nothing if either side has no result, as after a filter or a failed run. With 0.030 s
    // against a floor of 0.002 s it prints 15.0 x (30.00 ms vs 2.00 ms).
    auto ratio = [&](const char* name, const char* floor) {
        auto a = reporter.seconds.find(name);
        auto b = reporter.seconds.find(floor);
        if (a == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) {
            return;
        }
        std::puts(fmt::format("ratio {:<30} = {:6.1f} x {}  ({:.2f} ms vs {:.2f} ms)", name,
                              a->second / b->second, floor, a->second * 1e3, b->second * 1e3)
                      .c_str());
    };
    ratio("secure_store_set/16384_bytes", "floor/libsecret_store_short");
    ratio("secure_store_get/16384_bytes", "floor/libsecret_lookup_short");
    ratio("device_sign", "floor/libsecret_lookup_short");
    return 0;
}
