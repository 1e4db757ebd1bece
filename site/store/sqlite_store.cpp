#include "site/store/sqlite_store.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "site/store/migrations.h"

namespace sorvel::site {
namespace {

constexpr unsigned kDatabaseMode = 0600;

// Why a database cannot be used, in the words of what the owner can do.
Error refusal(const std::string& path, const sql::Db& db, const Error& cause) {
    switch (db.lastCode()) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Error::plain(fmt::format(
            "{} is not a sorvel-site database or it is damaged ({}); it was left as it is. Restore it from a "
            "backup, or move it away to start afresh.",
            path, cause.text()));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Error::plain(fmt::format(
            "{} is locked by another program ({}); try again once that program is done with it.", path,
            cause.text()));
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return Error::plain(fmt::format(
            "{} cannot be written ({}); the site needs a database file and folder that it may write to.", path,
            cause.text()));
    default:
        return Error::wrap(path, cause);
    }
}

}  // namespace

std::string databasePath(const std::string& dataDir) { return platform::joinPath(dataDir, "site.db"); }

Result<std::unique_ptr<Store>> openStore(const std::string& dataDir) {
    return openSqliteStore(databasePath(dataDir), kBusyTimeoutMs);
}

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, int busyTimeoutMs) {
    // Made here with the owner's mode before SQLite sees it, so the file
    // never exists with wider rights; a file that exists is never replaced.
    if (!platform::pathInfo(path, true)) {
        if (auto e = platform::createNewFile(path, kDatabaseMode); e && !platform::pathInfo(path, true))
            return Error::wrap("cannot create the database " + path, *e);
    }
    auto opened = sql::Db::open(path);
    if (!opened) return opened.error();
    sql::Db& db = **opened;
    if (db.readOnly())
        return Error::plain(fmt::format(
            "{} is read-only; the site needs a database file and folder that it may write to.", path));
    db.setBusyTimeout(busyTimeoutMs);

    // Processes that open a new file together meet on its switch to WAL,
    // which SQLite refuses at once rather than waiting: that is tried again
    // for as long as a busy call would wait.
    bool busy = false;
    auto refuse = [&](const Error& cause) {
        busy = db.lastCode() == SQLITE_BUSY;
        return refusal(path, db, cause);
    };
    auto ready = [&]() -> MaybeError {
        // Only reads until the schema is known to be ours and not newer.
        auto version = schemaVersion(db);
        if (!version) return refuse(version.error());
        if (*version > knownSchemaVersion()) return newerSchema(path, *version);

        {
            auto mode = db.prepare("PRAGMA journal_mode = WAL");
            if (!mode) return refuse(mode.error());
            auto row = mode->step();
            if (!row) return refuse(row.error());
            if (!*row || mode->text(0) != "wal")
                return Error::plain(fmt::format("{} cannot be switched to WAL mode; is its folder read-only?", path));
        }
        // NORMAL: a commit writes the log without waiting for the disk; what the
        // last moment before a power cut wrote may be lost, never the file's
        // integrity. The log goes into the file in the background, not at commits,
        // and a log grown in a burst is cut back to 64 MiB when it starts afresh.
        if (auto e = db.exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA wal_autocheckpoint = 0; "
                             "PRAGMA journal_size_limit = 67108864;"))
            return refuse(*e);

        {
            auto tx = sql::Transaction::begin(db, sql::Transaction::Kind::Write);
            if (!tx) return refuse(tx.error());
            // Again inside the lock: another process may have moved it on.
            auto now = schemaVersion(db);
            if (!now) return refuse(now.error());
            if (*now > knownSchemaVersion()) return newerSchema(path, *now);
            if (auto e = migrate(db, *now)) return refuse(*e);
            if (auto e = (*tx)->commit()) return refuse(*e);
        }
        return {};
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    for (;;) {
        busy = false;
        auto e = ready();
        if (!e) break;
        if (!busy || std::chrono::steady_clock::now() >= giveUp) return *e;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // More connections on the file, which is ours and up to date now.
    auto another = [&]() -> Result<std::unique_ptr<sql::Db>> {
        auto conn = sql::Db::open(path);
        if (!conn) return conn.error();
        (*conn)->setBusyTimeout(busyTimeoutMs);
        if (auto e = (*conn)->exec("PRAGMA wal_autocheckpoint = 0; PRAGMA foreign_keys = ON;"))
            return refusal(path, **conn, *e);
        return std::move(*conn);
    };
    std::vector<std::unique_ptr<sql::Db>> readers;
    for (int i = 0; i < kReaderConnections; ++i) {
        auto conn = another();
        if (!conn) return conn.error();
        readers.push_back(std::move(*conn));
    }
    auto checkpointer = another();
    if (!checkpointer) return checkpointer.error();
    return std::unique_ptr<Store>(new SqliteStore(std::move(*opened), std::move(readers), std::move(*checkpointer)));
}

SqliteStore::SqliteStore(std::unique_ptr<sql::Db> writer, std::vector<std::unique_ptr<sql::Db>> readers,
                         std::unique_ptr<sql::Db> checkpointer)
    : db_(std::move(writer)), checkpointer_(std::move(checkpointer)), readers_(std::move(readers)) {
    for (auto& r : readers_) freeReaders_.push_back(r.get());
    checkpointThread_ = std::thread([this] { checkpoints(); });
}

sql::Db& SqliteStore::takeReader() {
    std::unique_lock lock(readMutex_);
    readerFree_.wait(lock, [this] { return !freeReaders_.empty(); });
    sql::Db* reader = freeReaders_.back();
    freeReaders_.pop_back();
    return *reader;
}

void SqliteStore::giveBack(sql::Db& reader) {
    {
        std::lock_guard lock(readMutex_);
        freeReaders_.push_back(&reader);
    }
    readerFree_.notify_one();
}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard lock(waitMutex_);
        closing_ = true;
    }
    wake_.notify_all();
    checkpointThread_.join();
}

namespace {

// One PASSIVE checkpoint: it copies what no reader still needs and waits
// for no one. The frames of the log not yet in the file; -1 when it failed.
std::int64_t checkpointLeft(sql::Db& db) {
    auto st = db.query("PRAGMA wal_checkpoint(PASSIVE)");
    if (!st) return -1;
    auto row = st->step();
    if (!row || !*row) return -1;
    return st->int64(1) - st->int64(2);
}

}  // namespace

void SqliteStore::checkpoints() {
    std::unique_lock lock(waitMutex_);
    while (!wake_.wait_for(lock, kCheckpointEvery, [this] { return closing_; })) {
        // The bulk beside the writer. While it writes on, no checkpoint ever
        // finds the log complete, and only a complete one lets the next
        // write start the log afresh: so the last few frames are copied
        // with the writer held back for that moment, and the log stays small.
        std::int64_t left = -1;
        for (int i = 0; i < 4 && (left = checkpointLeft(*checkpointer_)) > kCheckpointHeldFrames; ++i) {
        }
        if (left < 0 || left > kCheckpointHeldFrames) continue;
        // Only a checkpoint that completes flushes the file, and it would
        // flush every page the ones before it copied: that flush, which
        // can take a busy disk a second, happens here, with nobody waiting,
        // and so does the copy of what was written meanwhile.
        if (checkpointer_->syncFiles() || checkpointLeft(*checkpointer_) < 0) continue;
        std::lock_guard writer(mutex_);
        (void)checkpointLeft(*checkpointer_);
    }
}

Result<std::string> SqliteStore::setting(const char* name) {
    return reading([&](sql::Db& db) -> Result<std::string> {
        auto st = db.query("SELECT value FROM settings WHERE name = ?1", name);
        if (!st) return st.error();
        auto value = st->first([](const sql::Statement& row) { return row.text(0); });
        if (!value) return value.error();
        return value->value_or("");
    });
}

MaybeError SqliteStore::setSetting(const char* name, const std::string& value) {
    return writing([&](sql::Db& db) {
        return db.run("INSERT INTO settings (name, value) VALUES (?1, ?2) "
                      "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                      name, value);
    });
}

}  // namespace sorvel::site
