/*
 * Turns SQLite's C API into handles that clean up after themselves and errors that come back as
 * values. A Statement only borrows the sqlite3_stmt that Db's cache owns: ending the handle resets
 * the statement, ending the Db finalizes it, so handles must end before their Db. The cache is
 * keyed by SQL text, so two live handles of one text would share bindings and position.
 * Transaction sends its BEGIN, COMMIT and ROLLBACK through that same cache.
 */
#include "site/store/db.h"

#include <sqlite3.h>

#include <utility>

namespace sorvel::site::sql {
namespace {

// The site's own failure, not the request's (a full disk, a lock held too
// long): answered 503 like an outage, SQLite's words only logged.
Error errorOf(sqlite3* db, std::string_view doing) {
    // The message is that of the connection's latest call, so it must be read before anything else
    // is called on it.
    return Error::netErr(Error::plain(std::string(doing) + ": " + sqlite3_errmsg(db)));
}

}  // namespace

// The moved-from handle is left null, or its destructor would reset the statement the new handle
// is using.
Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (!stmt_) return;
    // A reset ends a SELECT that first() left after one row, but keeps the bound values, hence the
    // second call.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's string may go.
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return errorOf(sqlite3_db_handle(stmt_), "database");
}

MaybeError Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return row.error();
        if (!*row) return {};
    }
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
    // The text comes before its length: reading it may convert the value, and the length is then
    // of the converted bytes.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::unique_ptr<Db>> Db::open(const std::string& path) {
    sqlite3* raw = nullptr;
    // No SQLITE_OPEN_CREATE: the file is made beforehand with our mode, and a
    // missing file must never be replaced by an empty database silently.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still yields a handle, which holds the message and must be closed, in
    // that order.
    if (rc != SQLITE_OK) {
        Error err = raw ? errorOf(raw, "cannot open " + path) : Error::plain("cannot open " + path + ": out of memory");
        sqlite3_close(raw);
        return err;
    }
    sqlite3_extended_result_codes(raw, 0);
    return std::unique_ptr<Db>(new Db(raw));
}

Db::~Db() {
    // Statements go first: sqlite3_close refuses while one of them is left, and the connection
    // would stay open.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

Result<Statement> Db::prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return Statement(it->second);
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                      nullptr);
    if (rc != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return failure("database");
    }
    cache_.emplace(std::string(sql), stmt);
    return Statement(stmt);
}

MaybeError Db::exec(std::string_view sql) {
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return failure("database");
    return {};
}

std::int64_t Db::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
bool Db::readOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }
void Db::setBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }
Error Db::failure(std::string_view doing) const { return errorOf(db_, doing); }

MaybeError Db::syncFiles() {
    for (const int which : {SQLITE_FCNTL_JOURNAL_POINTER, SQLITE_FCNTL_FILE_POINTER}) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db_, "main", which, &file) != SQLITE_OK) return failure("database sync");
        // A log not opened yet has nothing to flush.
        if (!file || !file->pMethods) continue;
        if (file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) != SQLITE_OK)
            return Error::plain("database sync: the disk did not take the data");
    }
    return {};
}
// The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5, SQLITE_BUSY.
int Db::lastCode() const { return sqlite3_errcode(db_) & 0xff; }

// Prepared once like any statement: every store call begins and ends one.
Result<std::unique_ptr<Transaction>> Transaction::begin(Db& db, Kind kind) {
    if (auto e = db.run(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN")) return *e;
    return std::unique_ptr<Transaction>(new Transaction(db));
}

Transaction::~Transaction() {
    if (open_) (void)db_.run("ROLLBACK");
}

MaybeError Transaction::commit() {
    // When COMMIT fails, open_ stays true and the destructor rolls back.
    if (auto e = db_.run("COMMIT")) return e;
    open_ = false;
    return {};
}

}  // namespace sorvel::site::sql
