#include "site/store/migrations.h"

#include <string_view>

#include <fmt/format.h>

#include "core/clock.h"

namespace sorvel::site {
namespace {

// Append only: a step that has shipped is never edited, since databases out
// there already ran it.
constexpr std::string_view kSteps[] = {
    // 1: everything the first site keeps.
    R"sql(
CREATE TABLE pcs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token_digest TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    linked_at INTEGER NOT NULL,
    last_check INTEGER NOT NULL DEFAULT 0,
    unlinked INTEGER NOT NULL DEFAULT 0,
    client_version TEXT NOT NULL DEFAULT '',
    backup_dir TEXT NOT NULL DEFAULT '',
    plan_mode TEXT NOT NULL DEFAULT 'prepare',
    plan_days INTEGER NOT NULL DEFAULT 7
);
CREATE INDEX pcs_by_check ON pcs (unlinked, last_check DESC, id DESC);

CREATE TABLE codes (
    digest TEXT PRIMARY KEY,
    expires_at INTEGER NOT NULL,
    used INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

CREATE TABLE totals (
    id INTEGER PRIMARY KEY,
    pc_id INTEGER NOT NULL REFERENCES pcs (id),
    at INTEGER NOT NULL,
    label TEXT NOT NULL,
    items TEXT NOT NULL
);
CREATE INDEX totals_by_pc ON totals (pc_id, id DESC);

CREATE TABLE jobs (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    pc_id INTEGER NOT NULL REFERENCES pcs (id),
    item_ids TEXT NOT NULL,
    waiting INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    done_at INTEGER NOT NULL DEFAULT 0,
    ok INTEGER NOT NULL DEFAULT 0,
    freed_bytes INTEGER NOT NULL DEFAULT 0,
    detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX jobs_by_pc ON jobs (pc_id, seq DESC);
-- At most one waiting job per PC, whoever writes.
CREATE UNIQUE INDEX jobs_one_waiting ON jobs (pc_id) WHERE waiting = 1;

CREATE TABLE reports (
    id INTEGER PRIMARY KEY,
    pc_id INTEGER REFERENCES pcs (id),
    at INTEGER NOT NULL,
    trigger TEXT NOT NULL,
    version TEXT NOT NULL,
    os TEXT NOT NULL,
    admin INTEGER NOT NULL,
    lines TEXT NOT NULL
);
CREATE INDEX reports_by_pc ON reports (pc_id, id DESC);

-- One value per name: the rule set, the owner's password hash, the set-up key.
CREATE TABLE settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID;

CREATE TABLE sessions (
    digest TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // 2: browsers that have signed in, so that their owner is not held back
    // by the wrong tries of others at the same address.
    R"sql(
CREATE TABLE devices (
    digest TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX devices_by_age ON devices (created_at);
)sql",
    // 3: issuing a code drops those long expired without reading them all.
    R"sql(
CREATE INDEX codes_by_expiry ON codes (expires_at);
)sql",
    // 4: the undo of a clean-up, and each PC's thinned history for its chart.
    R"sql(
ALTER TABLE jobs ADD COLUMN undoable INTEGER NOT NULL DEFAULT 0;
-- For a restore job, the id of the clean-up it puts back; '' for a clean-up.
ALTER TABLE jobs ADD COLUMN restores TEXT NOT NULL DEFAULT '';
-- One row per PC: its points, thinned by the site as they age.
CREATE TABLE history (
    pc_id INTEGER PRIMARY KEY REFERENCES pcs (id),
    points TEXT NOT NULL
);
-- The fleet's figures per calendar month (UTC), keyed by the month's first second.
CREATE TABLE fleet_months (
    month INTEGER PRIMARY KEY,
    found_bytes INTEGER NOT NULL DEFAULT 0,
    freed_bytes INTEGER NOT NULL DEFAULT 0
);
)sql",
    // 5: failed tries, so that several site processes count them together.
    R"sql(
CREATE TABLE tries (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    who TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX tries_by_who ON tries (kind, who, at);
CREATE INDEX tries_by_age ON tries (kind, at);
)sql",
    // 6: a clean-up that the PC put back by itself, and told the site of.
    R"sql(
ALTER TABLE jobs ADD COLUMN undone_at INTEGER NOT NULL DEFAULT 0;
)sql",
    // 7: one-time sign-in links that the console prints for the owner.
    R"sql(
CREATE TABLE signin_links (
    digest TEXT PRIMARY KEY,
    expires_at INTEGER NOT NULL,
    used INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE INDEX signin_links_by_expiry ON signin_links (expires_at);
)sql",
    // 8: each PC's system, and when a job was fetched with which backup
    // folder. A job that waits already may have been fetched: it counts as
    // fetched, so that it is not cancelled under a PC that runs it.
    R"sql(
ALTER TABLE pcs ADD COLUMN system TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN fetched_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN backup_dir TEXT NOT NULL DEFAULT '';
UPDATE jobs SET fetched_at = created_at WHERE waiting = 1;
)sql",
};

constexpr std::string_view kVersionTable = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL
);
)sql";

}  // namespace

int knownSchemaVersion() { return static_cast<int>(std::size(kSteps)); }

Error newerSchema(const std::string& what, int found) {
    return Error::plain(fmt::format(
        "{} was made by a newer sorvel-site (schema {}; this one knows up to {}). Run that newer version, or "
        "restore a backup made for this one; it was left as it is.",
        what, found, knownSchemaVersion()));
}

Result<int> schemaVersion(sql::Db& db) {
    auto objects = db.prepare("SELECT count(*), count(CASE WHEN name = 'schema_version' THEN 1 END) FROM sqlite_schema");
    if (!objects) return objects.error();
    auto row = objects->step();
    if (!row) return row.error();
    const std::int64_t all = objects->int64(0), ours = objects->int64(1);
    if (all == 0) return 0;
    if (ours == 0) return Error::plain(std::string(kForeignTables));
    auto version = db.prepare("SELECT coalesce(max(version), 0) FROM schema_version");
    if (!version) return version.error();
    auto vrow = version->step();
    if (!vrow) return vrow.error();
    return static_cast<int>(version->int64(0));
}

MaybeError migrate(sql::Db& db, int from) {
    if (from >= knownSchemaVersion()) return {};
    if (auto e = db.exec(kVersionTable)) return e;
    for (int v = from + 1; v <= knownSchemaVersion(); ++v) {
        if (auto e = db.exec(kSteps[v - 1])) return Error::wrap(fmt::format("schema step {}", v), *e);
        if (auto e = db.run("INSERT INTO schema_version (version, applied_at) VALUES (?1, ?2)", v, unixNow())) return e;
    }
    return {};
}

}  // namespace sorvel::site
