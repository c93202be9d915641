/*
 * Joins the embedded SQL files with their recorded descriptions by position and hands the result
 * out as one shared list. The first call to migrations() builds and checks it, and later calls
 * return a view of the same vector.
 */
#include "db/migrations.hpp"

#include "db/embedded_migrations.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::db {

namespace {

// The stored descriptions, exactly as recorded in _schema_migrations, by version.
constexpr std::array<std::string_view, 15> descriptions{
    "local workspace foundation",
    "desktop proof sessions, receipts and premium sync queue",
    "versioned checkpoint sequence uniqueness",
    "writer studio document ordering",
    "writer studio planning metadata",
    "browser companion proof imports",
    "sync conflict resolution audit",
    "per-document writing language",
    "snapshots, document notes and keywords",
    "content operation provenance ledger",
    "comparison-only canonical document mirrors",
    "aggregated shadow editor validation counters",
    "export checkpoint statement digests",
    "device signing keys",
    "session last activity",
};

std::vector<sql::Migration> build() {
    auto files = embedded::files();
    // Descriptions are looked up by index, so a new file and its description have to be added
    // together; this also keeps descriptions[i] in range below.
    if (files.size() != descriptions.size()) {
        throw std::logic_error("host/db/migrations holds " + std::to_string(files.size()) + " files but " +
                               std::to_string(descriptions.size()) + " descriptions are listed");
    }
    std::vector<sql::Migration> list;
    list.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Index i must hold version i + 1, or a description would land on the wrong file. With
        // versions 1, 2, 4 the loop throws at i = 2, where 3 is expected.
        if (files[i].version != static_cast<std::int64_t>(i + 1)) {
            throw std::logic_error(std::string("migration versions must run 1..N without gaps: ") +
                                   files[i].name);
        }
        list.push_back(sql::Migration{files[i].version, descriptions[i], files[i].text()});
    }
    return list;
}

} // namespace

std::span<const sql::Migration> migrations() {
    // Built once, even with concurrent first calls. If build() throws, the list stays
    // uninitialised and the next call tries again.
    static const std::vector<sql::Migration> list = build();
    return list;
}

} // namespace tolvane::db
