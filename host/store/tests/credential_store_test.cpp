/*
 * Exercises CredentialStore over a MemoryBackend: what a caller gets back, and which entries are
 * left behind. Tests drive the store through get, set and remove, then look past it at the
 * backend's raw entries or its call log. Damaged or older data is planted with put(), which
 * bypasses the failure rule and the log. The failure tests are tables of cases: each installs a
 * rule that fails one operation on chosen accounts, runs one store call, and compares the error
 * string. Where the stored value is checked afterwards, the rule has to be cleared first, or the
 * check would hit the injected failure itself.
 */
#include "store/credential_store.hpp"
#include "store/memory_backend.hpp"

#include <gtest/gtest.h>

namespace tolvane::store {
namespace {

// Compares stored values without printing them: test output never shows credential text.
::testing::AssertionResult holds(const Result<std::optional<std::string>>& got, std::string_view expected) {
    // Two layers are unwrapped in order: the Result, which may be an error, then the optional,
    // which is empty for an absent key. An absent key is therefore reported differently from a
    // wrong value.
    if (!got) {
        return ::testing::AssertionFailure() << "error " << got.error();
    }
    if (!got->has_value()) {
        return ::testing::AssertionFailure() << "no value";
    }
    if (**got != expected) {
        // Reports the two sizes only, so a mismatch can be diagnosed without the text.
        return ::testing::AssertionFailure()
               << "value of " << (*got)->size() << " bytes differs from the expected " << expected.size();
    }
    return ::testing::AssertionSuccess();
}

// Folds success into "ok" so one string comparison covers both outcomes. For Result<void> this
// plain overload wins over the template below.
std::string error_of(const Result<void>& result) {
    return result ? "ok" : result.error();
}

// A successful get also gives just "ok"; the value it carries never reaches the test output.
template <typename T>
std::string error_of(const Result<T>& result) {
    return result ? "ok" : result.error();
}

// GoogleTest builds a new fixture for each test, so each starts with an empty backend.
struct StoreTest : ::testing::Test {
    // Declared before the store, which keeps a reference to it and so must be destroyed first.
    MemoryBackend backend;
    CredentialStore store{backend};

    // Accounts of the chunk entries currently stored for `key`.
    std::vector<std::string> chunks_of(std::string_view key) const {
        // Matches on the key and a dot, whatever the value id, so chunks left over from an earlier
        // write are counted too. The main entry has no dot after the key and is not included. The
        // result is in the map's sorted order.
        std::vector<std::string> out;
        const std::string prefix = std::string(key) + ".";
        for (const auto& [account, text] : backend.entries()) {
            if (account.starts_with(prefix)) {
                out.push_back(account);
            }
        }
        return out;
    }
    // Gives a default Manifest, with count 0 and an empty id, when the entry is absent or does not
    // parse, so a later check on the count fails instead of the helper crashing.
    Manifest manifest_of(const std::string& key) const {
        auto it = backend.entries().find(key);
        if (it == backend.entries().end()) {
            return {};
        }
        return parse_manifest(it->second).value_or(Manifest{});
    }
};

TEST_F(StoreTest, ValuesRoundTrip) {
    // The lengths sit on the limits: 1000 characters fill one chunk, 1001 need a second, and 16384
    // bytes of ASCII need 17 chunks, within the limit of 20. The last value has the form of a
    // manifest and must still come back as ordinary text.
    const std::vector<std::pair<const char*, std::string>> values{
        {"one character", "x"},
        {"1000 characters", std::string(1000, 'v')},
        {"1001 characters", std::string(1001, 'v')},
        {"16384 bytes", std::string(16384, 'v')},
        {"emoji and accents", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac"},
        {"U+0000 inside", std::string("a\0b", 3)},
        {"looks like a manifest", "tolvane-credential-v1:abc:1"},
    };
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        // The key is the same in each round, so after the first round each set also replaces a
        // previous value of a different size.
        ASSERT_EQ(error_of(store.set("k", value)), "ok");
        EXPECT_TRUE(holds(store.get("k"), value));
    }
}

TEST_F(StoreTest, EmptyValueIsOneEmptyChunkNotAbsence) {
    ASSERT_EQ(error_of(store.set("k", "")), "ok");
    EXPECT_TRUE(holds(store.get("k"), ""));
    // A count of 1 is what separates a stored empty value from an absent key, which has no
    // manifest at all.
    EXPECT_EQ(manifest_of("k").count, 1U);
    EXPECT_EQ(chunks_of("k").size(), 1U);
}

TEST_F(StoreTest, ChunkEntriesFollowTheAccountScheme) {
    // 2500 ASCII characters split into 1000, 1000 and 500, hence three chunks numbered from 0 and
    // a last one of 500 bytes.
    ASSERT_EQ(error_of(store.set("desktop_config", std::string(2500, 'c'))), "ok");
    const Manifest manifest = manifest_of("desktop_config");
    ASSERT_EQ(manifest.count, 3U);
    const std::vector<std::string> expected{
        "desktop_config." + manifest.value_id + ".0",
        "desktop_config." + manifest.value_id + ".1",
        "desktop_config." + manifest.value_id + ".2",
    };
    // Compares the whole list, so a stray chunk under another id fails as well. Sorted order
    // equals index order here because the indexes have one digit.
    EXPECT_EQ(chunks_of("desktop_config"), expected);
    EXPECT_EQ(backend.entries().at(expected[2]).size(), 500U);
}

TEST_F(StoreTest, SecondWriteReplacesTheFirstWritesChunks) {
    // The first write leaves three chunks and the second needs two. The exact list below proves
    // that the first write's three are gone, not merely that the new ones exist.
    ASSERT_EQ(error_of(store.set("k", std::string(3000, 'a'))), "ok");
    ASSERT_EQ(error_of(store.set("k", std::string(1500, 'b'))), "ok");
    const Manifest manifest = manifest_of("k");
    EXPECT_EQ(manifest.count, 2U);
    const std::vector<std::string> expected{"k." + manifest.value_id + ".0", "k." + manifest.value_id + ".1"};
    EXPECT_EQ(chunks_of("k"), expected);
    EXPECT_TRUE(holds(store.get("k"), std::string(1500, 'b')));
}

TEST_F(StoreTest, RepeatedValueIdDoesNotDeleteTheNewChunks) {
    // Two writes that draw the same id (the clock stepped back to the same nanosecond): the
    // second must not overwrite the current chunks and then delete them as the old ones.
    CredentialStore same_clock(backend, [] { return std::string("5eed"); });
    // Both values take two chunks, so under a shared id their accounts would be the same, k.5eed.0
    // and k.5eed.1, and clearing the old ones would take the new value with them.
    ASSERT_EQ(error_of(same_clock.set("k", std::string(1500, 'a'))), "ok");
    ASSERT_EQ(error_of(same_clock.set("k", std::string(1200, 'b'))), "ok");
    EXPECT_TRUE(holds(same_clock.get("k"), std::string(1200, 'b')));
    // Two chunks in total means the first write's pair was cleaned up as well.
    EXPECT_EQ(chunks_of("k").size(), 2U);
}

TEST_F(StoreTest, PlainMainEntryIsReturnedUnchangedWithoutChunkLookups) {
    backend.put("legacy", "plain text : with colons");
    backend.record_calls(true);
    EXPECT_TRUE(holds(store.get("legacy"), "plain text : with colons"));
    // The exact log: one open and one read of the main entry. Text without the manifest prefix is
    // the value itself, so no chunk account is addressed.
    const std::vector<MemoryBackend::Call> expected{{Operation::open, "legacy"}, {Operation::read, "legacy"}};
    EXPECT_EQ(backend.calls(), expected);
}

TEST_F(StoreTest, AbsentKeyReadsAsNothingAndDeletesQuietly) {
    auto got = store.get("never_set");
    // Absence is a success holding an empty optional, not an error. The assertion must stop the
    // test here, since the next line looks inside the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    // The backend answers not_found when asked to remove a missing account; the store must not
    // pass that on as an error.
    EXPECT_EQ(error_of(store.remove("never_set")), "ok");
}

TEST_F(StoreTest, DeleteRemovesMainEntryAndChunks) {
    ASSERT_EQ(error_of(store.set("k", std::string(2500, 'a'))), "ok");
    // A second key shows that the delete stays within the entries of its own key.
    ASSERT_EQ(error_of(store.set("other", "kept")), "ok");
    EXPECT_EQ(error_of(store.remove("k")), "ok");
    EXPECT_EQ(backend.entries().count("k"), 0U);
    EXPECT_TRUE(chunks_of("k").empty());
    EXPECT_TRUE(holds(store.get("other"), "kept"));
    auto got = store.get("k");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
}

TEST_F(StoreTest, ArgumentRulesAreCheckedBeforeTheStoreIsTouched) {
    // One character over max_key_length.
    const std::string long_key(129, 'k');
    backend.record_calls(true);
    // The bad keys are an empty one, a space, a slash, bytes outside ASCII, and one too long.
    // c_str() keeps the list elements of one type, const char*, which the braced list needs.
    for (const std::string key : {"", "a b", "a/b", "caf\xc3\xa9", long_key.c_str()}) {
        EXPECT_EQ(error_of(store.get(key)), "invalid_credential_key") << key;
        EXPECT_EQ(error_of(store.set(key, "v")), "invalid_credential_key") << key;
        EXPECT_EQ(error_of(store.remove(key)), "invalid_credential_key") << key;
    }
    // One byte over max_value_bytes, with a valid key so that the size is what gets refused.
    EXPECT_EQ(error_of(store.set("k", std::string(16385, 'v'))), "credential_too_large");
    // Three bytes per character: 5462 characters are 16386 bytes.
    std::string wide;
    // In UTF-16 units this is only 5462, which would fit in six chunks, so the refusal shows that
    // the limit counts bytes.
    for (int i = 0; i < 5462; ++i) {
        wide += "\xe2\x82\xac";
    }
    EXPECT_EQ(error_of(store.set("k", wide)), "credential_too_large");
    // An empty log means that not even an open was made for the refused arguments.
    EXPECT_TRUE(backend.calls().empty());
    // Both limits are inclusive: the longest key with the largest value is accepted.
    EXPECT_EQ(error_of(store.set(std::string(128, 'k'), std::string(16384, 'v'))), "ok");
}

// Every entry only the host uses, spelt every way a key may be spelt, is out of the commands'
// reach: no read, no write, no delete, not even an addressing call. Keys beside them still work.
TEST_F(StoreTest, HostReservedEntriesAreOutOfReach) {
    ASSERT_EQ(host_reserved_accounts.size(), 1U); // a new reserved entry gets its spellings here too
    const std::string seed = "device_signing_seed_v1";
    // Compared with a literal, so renaming the constant fails here instead of silently moving the
    // entry.
    EXPECT_EQ(host_reserved_accounts[0], seed);
    const std::string stored(44, 's');
    backend.put(seed, stored);
    // An entry in the reserved account's own chunk namespace, to show that keys of that form are
    // refused too.
    backend.put(seed + ".0.0", "c");
    backend.record_calls(true);
    // Covers the exact name, other letter cases, a trailing dot, and names below the reserved one,
    // also in mixed case.
    for (const std::string& key :
         std::vector<std::string>{seed, "DEVICE_SIGNING_SEED_V1", "Device_Signing_Seed_V1", seed + ".0.0",
                                  seed + ".", "DEVICE_signing_seed_v1.abc.1"}) {
        EXPECT_EQ(error_of(store.get(key)), "invalid_credential_key") << key;
        EXPECT_EQ(error_of(store.set(key, "forged")), "invalid_credential_key") << key;
        EXPECT_EQ(error_of(store.remove(key)), "invalid_credential_key") << key;
    }
    EXPECT_TRUE(backend.calls().empty());
    // Uses a plain comparison in EXPECT_TRUE because EXPECT_EQ would print the stored text on
    // failure.
    EXPECT_TRUE(backend.entries().at(seed) == stored) << "the reserved entry was changed";
    EXPECT_EQ(backend.entries().size(), 2U);
    // Neighbours of the reserved names are ordinary keys: their entries cannot meet a reserved one.
    for (const std::string& key :
         std::vector<std::string>{"desktop_config", "auth_session", seed + "x", "device_signing_seed",
                                  "device_signing_seed_v", "device"}) {
        // The full cycle of set, get and remove shows that the refusal does not spread to names
        // that merely share a beginning with the reserved one.
        ASSERT_EQ(error_of(store.set(key, "v")), "ok") << key;
        EXPECT_TRUE(holds(store.get(key), "v")) << key;
        EXPECT_EQ(error_of(store.remove(key)), "ok") << key;
    }
    EXPECT_TRUE(backend.entries().at(seed) == stored);
}

TEST_F(StoreTest, DamagedEntriesReadAsFailures) {
    struct Case {
        const char* name;
        std::string main;
        std::vector<std::pair<std::string, std::string>> chunks;
    };
    // An entry that begins with the manifest prefix but does not parse is an error, not plain
    // text. Several of those cases plant a chunk that matches the id, so the failure comes from
    // the manifest and not from a missing chunk. In the missing-chunk case the manifest promises
    // two and only index 0 exists. The last entry ends after the first byte of a two-byte
    // character.
    const std::vector<Case> cases{
        {"fourth field", "tolvane-credential-v1:ab:1:x", {{"k.ab.0", "v"}}},
        {"count 0", "tolvane-credential-v1:ab:0", {}},
        {"count 21", "tolvane-credential-v1:ab:21", {{"k.ab.0", "v"}}},
        {"id not hex", "tolvane-credential-v1:zz:1", {{"k.zz.0", "v"}}},
        {"prefix only", "tolvane-credential-v1", {}},
        {"missing chunk", "tolvane-credential-v1:ab:2", {{"k.ab.0", "v"}}},
        {"chunk not UTF-8", "tolvane-credential-v1:ab:1", {{"k.ab.0", "\xff\xfe"}}},
        {"main entry not UTF-8", "plain \xc3", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A backend for each case keeps chunks planted by one from completing another.
        MemoryBackend fresh;
        fresh.put("k", c.main);
        for (const auto& [account, text] : c.chunks) {
            fresh.put(account, text);
        }
        CredentialStore damaged(fresh);
        EXPECT_EQ(error_of(damaged.get("k")), "credential_read_failed");
    }
}

TEST_F(StoreTest, ManifestIdIsReadInEitherCase) {
    // The chunk accounts carry AB exactly as the manifest spells it. Lower-casing the id would
    // look for k.ab.0 and find nothing. The count +2 reads as 2.
    backend.put("k", "tolvane-credential-v1:AB:+2");
    backend.put("k.AB.0", "hel");
    backend.put("k.AB.1", "lo");
    EXPECT_TRUE(holds(store.get("k"), "hello"));
    // Overwriting removes the upper-case chunk entries the manifest named.
    ASSERT_EQ(error_of(store.set("k", "new")), "ok");
    // The short new value takes one chunk, so a total of one means that k.AB.0 and k.AB.1 are both
    // gone.
    EXPECT_EQ(chunks_of("k").size(), 1U);
}

// Where an injected failure hits, relative to a set of `key` over a previous value.
enum class Target { main_entry, new_chunk_0, new_chunk_1, new_chunk_2, old_chunk_1 };

// One row of the table: the operation and account to fail, the error to inject, and what must hold
// after the set.
struct SetFailure {
    const char* name;
    Operation operation;
    Target target;
    BackendError error;
    const char* result;
    bool new_value_readable; // else the previous value is still readable
    bool new_chunks_removed; // the call removed the chunks it wrote before failing
};

TEST_F(StoreTest, SetFailuresKeepThePreviousValueReadable) {
    const std::string previous(2500, 'p'); // three chunks
    const std::string next(2200, 'n');     // three chunks
    // Failing to read the old main entry or to remove an old chunk does not fail the set, so those
    // rows expect "ok" and the new value. The other rows must leave the previous value current.
    const std::vector<SetFailure> cases{
        // Only a store that cannot be addressed at all is unavailable; a write that fails once the
        // store was reached is a write failure, whatever the reason.
        {"main entry cannot be opened", Operation::open, Target::main_entry, BackendError::unavailable,
         "credential_store_unavailable", false, false},
        {"main entry unreadable", Operation::read, Target::main_entry, BackendError::failed, "ok", true,
         false},
        {"store stops answering on read", Operation::read, Target::main_entry, BackendError::unavailable,
         "ok", true, false},
        {"chunk 1 cannot be opened", Operation::open, Target::new_chunk_1, BackendError::unavailable,
         "credential_store_unavailable", false, true},
        {"chunk 0 write refused", Operation::write, Target::new_chunk_0, BackendError::failed,
         "credential_write_failed", false, true},
        {"chunk 2 write refused", Operation::write, Target::new_chunk_2, BackendError::failed,
         "credential_write_failed", false, true},
        {"chunk 1 write unanswered", Operation::write, Target::new_chunk_1, BackendError::unavailable,
         "credential_write_failed", false, true},
        {"manifest write refused", Operation::write, Target::main_entry, BackendError::failed,
         "credential_write_failed", false, true},
        // The manifest may have landed: the new chunks stay, so whichever value is current reads.
        {"manifest write unanswered", Operation::write, Target::main_entry, BackendError::unavailable,
         "credential_write_failed", false, false},
        {"old chunk removal refused", Operation::remove, Target::old_chunk_1, BackendError::failed, "ok",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBackend fresh;
        CredentialStore s(fresh);
        ASSERT_EQ(error_of(s.set("k", previous)), "ok");
        // Taken before the failing set, because the rule below needs the id to tell old chunks
        // from new ones.
        const std::string old_id = parse_manifest(fresh.entries().at("k"))->value_id;
        // A copy, not a reference: entries() exposes the live map, which the next set changes.
        const auto before = fresh.entries();

        fresh.set_failure_rule([&](Operation op, std::string_view account) -> std::optional<BackendError> {
            if (op != c.operation) {
                return std::nullopt;
            }
            // The new value's id is not known in advance, so a new chunk is recognised as an
            // account under "k." that does not carry the old id.
            const bool is_old = account.starts_with("k." + old_id + ".");
            const bool hit = [&] {
                switch (c.target) {
                case Target::main_entry:
                    return account == "k";
                case Target::new_chunk_0:
                    // The suffix is enough to pick the index because neither value has more than
                    // three chunks.
                    return !is_old && account.starts_with("k.") && account.ends_with(".0");
                case Target::new_chunk_1:
                    return !is_old && account.starts_with("k.") && account.ends_with(".1");
                case Target::new_chunk_2:
                    return !is_old && account.starts_with("k.") && account.ends_with(".2");
                case Target::old_chunk_1:
                    return is_old && account.ends_with(".1");
                }
                return false;
            }();
            return hit ? std::optional(c.error) : std::nullopt;
        });
        EXPECT_EQ(error_of(s.set("k", next)), c.result);
        fresh.clear_failure_rule();

        // Reads through the same store after the failure, so the manifest and its chunks must
        // still agree with each other.
        EXPECT_TRUE(holds(s.get("k"), c.new_value_readable ? next : previous));
        // Compares the whole store with the snapshot, which also proves that the old chunks were
        // left alone. A row with false skips this check and says nothing about what remains.
        if (c.new_chunks_removed) {
            EXPECT_TRUE(fresh.entries() == before)
                << "the chunks written by the failed call were not removed";
        }
    }
}

TEST_F(StoreTest, GetFailures) {
    struct Case {
        const char* name;
        Operation operation;
        bool on_chunk;
        BackendError error;
        const char* result;
    };
    // An unavailable error gives "credential_store_unavailable" only when it comes from open. The
    // same error from a read is "credential_read_failed", for the main entry and for chunks alike.
    const std::vector<Case> cases{
        {"main entry cannot be opened", Operation::open, false, BackendError::unavailable,
         "credential_store_unavailable"},
        {"main entry unreadable", Operation::read, false, BackendError::failed, "credential_read_failed"},
        {"store stops answering", Operation::read, false, BackendError::unavailable,
         "credential_read_failed"},
        {"chunk cannot be opened", Operation::open, true, BackendError::unavailable,
         "credential_store_unavailable"},
        {"chunk unreadable", Operation::read, true, BackendError::failed, "credential_read_failed"},
        {"store stops answering on a chunk", Operation::read, true, BackendError::unavailable,
         "credential_read_failed"},
    };
    // 1200 characters make two chunks, so the rows that fail on a chunk have one to hit. The value
    // is stored before a rule is installed.
    ASSERT_EQ(error_of(store.set("k", std::string(1200, 'v'))), "ok");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.set_failure_rule([&](Operation op, std::string_view account) -> std::optional<BackendError> {
            // This backend holds a single key, so an account other than "k" is one of its chunks.
            const bool chunk = account != "k";
            return op == c.operation && chunk == c.on_chunk ? std::optional(c.error) : std::nullopt;
        });
        EXPECT_EQ(error_of(store.get("k")), c.result);
    }
    backend.clear_failure_rule();
    // One value serves the whole table, so reading it intact at the end shows that the failed gets
    // changed nothing.
    EXPECT_TRUE(holds(store.get("k"), std::string(1200, 'v')));
}

TEST_F(StoreTest, DeleteFailures) {
    struct Case {
        const char* name;
        Operation operation;
        bool on_chunk;
        BackendError error;
        const char* result;
        // Whether the main entry is gone afterwards, which is what makes the key read as absent.
        bool main_removed;
    };
    // The main entry decides the result: if its removal fails, the delete fails. An unreadable
    // main entry or a chunk that will not go still ends in "ok" with the main entry removed.
    const std::vector<Case> cases{
        {"main entry cannot be opened", Operation::open, false, BackendError::unavailable,
         "credential_store_unavailable", false},
        {"main entry unreadable", Operation::read, false, BackendError::failed, "ok", true},
        {"chunk removal refused", Operation::remove, true, BackendError::failed, "ok", true},
        {"main entry removal refused", Operation::remove, false, BackendError::failed,
         "credential_delete_failed", false},
        {"store stops answering", Operation::remove, false, BackendError::unavailable,
         "credential_delete_failed", false},
        {"store stops answering on read", Operation::read, false, BackendError::unavailable, "ok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows do delete the value, so each one starts from a newly stored value.
        MemoryBackend fresh;
        CredentialStore s(fresh);
        ASSERT_EQ(error_of(s.set("k", std::string(1200, 'v'))), "ok");
        fresh.set_failure_rule([&](Operation op, std::string_view account) -> std::optional<BackendError> {
            const bool chunk = account != "k";
            return op == c.operation && chunk == c.on_chunk ? std::optional(c.error) : std::nullopt;
        });
        EXPECT_EQ(error_of(s.remove("k")), c.result);
        // Looks at the raw entries, which the failure rule still in place does not affect.
        EXPECT_EQ(fresh.entries().count("k") == 0, c.main_removed);
    }
}

} // namespace
} // namespace tolvane::store
