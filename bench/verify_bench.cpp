// tolvane-verify on long proofs, as ratios to a baseline measured in the same run:
// - a proof of 10,000 checkpoints against bare Ed25519 verifications of the same signatures, on
//   the same number of threads, with the key loaded once (what checking the signatures alone
//   costs), and against one SHA-256 of the file text;
// - the rendered text of 0.8 MB made of '&' against 0.8 MB of plain letters (linear time).
//   build/ci/bench/tolvane_verify_bench [checkpoints] [rounds]
#include "crypto.hpp"
#include "tests/proof_builder.hpp"
#include "text.hpp"
#include "verifier.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace crypto = tolvane::verify::crypto;

// The best of `rounds` runs of `work`, in seconds.
template <typename Work>
double best_of(int rounds, Work&& work) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto started = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
    }
    return best;
}

struct Signed {
    std::string hash;
    crypto::Bytes signature;
};

// Bare verifications on `threads` threads, each taking an equal share.
bool verify_all(const crypto::Ed25519Verifier& verifier, const std::vector<Signed>& items,
                std::size_t threads) {
    std::vector<char> ok(items.size(), 0);
    const auto run = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            ok[i] = verifier.verify(crypto::as_bytes(items[i].hash), items[i].signature) ? 1 : 0;
        }
    };
    {
        std::vector<std::jthread> pool;
        const std::size_t share = (items.size() + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t) {
            pool.emplace_back(run, std::min(items.size(), t * share),
                              std::min(items.size(), (t + 1) * share));
        }
        run(0, std::min(items.size(), share));
    }
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int checkpoints = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
    const std::size_t threads = std::max(1U, std::thread::hardware_concurrency());

    tolvane::verify::testing::ProofBuilder builder;
    builder.set_content("<p>A document checked by a long chain.</p>");
    for (int i = 0; i < checkpoints; ++i) {
        builder.type(10);
        if (i % 100 == 0) {
            builder.paste(5);
        }
        if (i + 1 < checkpoints) {
            builder.checkpoint();
        }
    }
    // Sealed by an export, as the app's proofs are: a file without one is only partly verified.
    builder.export_checkpoint();
    const auto proof = builder.build();
    const std::string text = proof.dump(2);
    std::vector<Signed> items;
    for (const auto& checkpoint : proof["checkpoints"]) {
        items.push_back({checkpoint["hash"].get<std::string>(),
                         *crypto::base64_decode(checkpoint["deviceSignature"].get<std::string>())});
    }
    const auto verifier = crypto::Ed25519Verifier::from_public_key(
        *crypto::base64_decode(proof["device"]["publicKey"].get<std::string>()));

    // Runs alternate with their baseline; the ratio is the median of adjacent pairs, so a load
    // that comes and goes on shared cores weighs on both sides alike.
    bool valid = true;
    bool bare_ok = true;
    std::vector<double> wholes;
    std::vector<double> bares;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        const double whole =
            best_of(1, [&] { valid = valid && tolvane::verify::verify_local_proof(text).valid; });
        const double bare = best_of(1, [&] { bare_ok = bare_ok && verify_all(*verifier, items, threads); });
        wholes.push_back(whole);
        bares.push_back(bare);
        ratios.push_back(whole / bare);
    }
    std::string digest;
    const double hashing = best_of(5, [&] { digest = crypto::sha256_hex(text); });
    if (!valid || !bare_ok) {
        std::fputs("the built proof did not verify\n", stderr);
        return 1;
    }
    const double whole = median(wholes);
    const double bare = median(bares);
    fmt::print("proof of {} checkpoints, {:.1f} MB, {} thread{}\n", checkpoints,
               static_cast<double>(text.size()) / 1e6, threads, threads == 1 ? "" : "s");
    fmt::print("  tolvane-verify            {:8.1f} ms\n", whole * 1e3);
    fmt::print(
        "  bare Ed25519 verify       {:8.1f} ms   ratio {:.2f} (of medians), {:.2f} (median of {} pairs)\n",
        bare * 1e3, whole / bare, median(ratios), rounds);
    fmt::print("  SHA-256 of the file text  {:8.1f} ms   ratio {:.2f}\n", hashing * 1e3, whole / hashing);

    const std::string ampersands = "<p>" + std::string(800000, '&') + "</p>";
    const std::string letters = "<p>" + std::string(800000, 'a') + "</p>";
    std::size_t sink = 0;
    const double amp = best_of(5, [&] { sink += tolvane::verify::rendered_plain_text(ampersands).size(); });
    const double plain = best_of(5, [&] { sink += tolvane::verify::rendered_plain_text(letters).size(); });
    fmt::print("rendered text of 0.8 MB of '&'  {:8.2f} ms   ratio to plain letters {:.2f}\n", amp * 1e3,
               amp / plain);
    return sink == 0 ? 1 : 0;
}
