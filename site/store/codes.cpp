// Connection codes: kept only as digests, used once.
#include "site/store/sqlite_store.h"

#include <utility>

namespace sorvel::site {

MaybeError SqliteStore::addCode(const std::string& codeDigest, std::int64_t expiresAt) {
    return writing([&](sql::Db& db) -> MaybeError {
        // Codes of the day before are of no use to anyone any more.
        if (auto e = db.run("DELETE FROM codes WHERE expires_at < ?1", expiresAt - kCodesKeptSeconds)) return e;
        return db.run("INSERT INTO codes (digest, expires_at) VALUES (?1, ?2)", codeDigest, expiresAt);
    });
}

Result<Claim> SqliteStore::claimCode(const std::string& codeDigest, std::int64_t now, const std::string& pcName,
                                     const std::string& clientVersion, const std::string& tokenDigest) {
    return writing([&](sql::Db& db) -> Result<Claim> {
        auto st = db.query("SELECT expires_at, used FROM codes WHERE digest = ?1", codeDigest);
        if (!st) return st.error();
        auto found = st->first([](const sql::Statement& row) { return std::pair(row.int64(0), row.boolean(1)); });
        if (!found) return found.error();
        if (!*found) return Claim{ClaimOutcome::Unknown};
        const auto [expiresAt, used] = **found;
        if (used) return Claim{ClaimOutcome::Used};
        if (now >= expiresAt) return Claim{ClaimOutcome::Expired};
        // The write lock is held since the transaction began, so no other
        // claim can come between the test above and this update.
        if (auto e = db.run("UPDATE codes SET used = 1 WHERE digest = ?1 AND used = 0", codeDigest)) return *e;
        if (db.changes() != 1) return Claim{ClaimOutcome::Used};
        if (auto e = db.run("INSERT INTO pcs (token_digest, name, linked_at, client_version) VALUES (?1, ?2, ?3, ?4)",
                            tokenDigest, pcName, now, clientVersion))
            return *e;
        return Claim{ClaimOutcome::Linked, db.lastInsertId()};
    });
}

}  // namespace sorvel::site
