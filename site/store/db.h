// A small wrapper of SQLite's C API: one connection, prepared statements
// with bound parameters, and transactions. Failures come back as values
// carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvel::site::sql {

// A prepared statement of a Db, reset and unbound when this handle ends so
// that the next call finds it ready.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQL's ?1.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::nullopt_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    template <class... A>
    Statement& bindAll(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // True while a row is ready; false when the statement is done.
    Result<bool> step();
    // Runs to the end, ignoring any rows.
    MaybeError run();

    // The row that `read` makes of the first row; none when there is none.
    template <class F>
    auto first(F&& read) -> Result<std::optional<decltype(read(*this))>> {
        using T = decltype(read(*this));
        auto row = step();
        if (!row) return row.error();
        if (!*row) return std::optional<T>();
        return std::optional<T>(read(*this));
    }
    // What `read` makes of every row, in order.
    template <class F>
    auto all(F&& read) -> Result<std::vector<decltype(read(*this))>> {
        std::vector<decltype(read(*this))> out;
        for (;;) {
            auto row = step();
            if (!row) return row.error();
            if (!*row) return out;
            out.push_back(read(*this));
        }
    }

    std::int64_t int64(int column) const;
    bool boolean(int column) const { return int64(column) != 0; }
    std::string text(int column) const;  // every byte, NULs included
    bool isNull(int column) const;

private:
    sqlite3_stmt* stmt_;
};

class Db {
public:
    // Opens an existing file for reading and writing; never creates one.
    static Result<std::unique_ptr<Db>> open(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Statements are prepared once and kept for the connection's life.
    Result<Statement> prepare(std::string_view sql);
    // Several statements without parameters (migrations, pragmas).
    MaybeError exec(std::string_view sql);

    // A prepared statement with its parameters bound, ready to step.
    template <class... A>
    Result<Statement> query(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (st) st->bindAll(args...);
        return st;
    }
    template <class... A>
    MaybeError run(std::string_view sql, const A&... args) {
        auto st = query(sql, args...);
        if (!st) return st.error();
        return st->run();
    }

    std::int64_t lastInsertId() const;
    int changes() const;
    bool readOnly() const;
    void setBusyTimeout(int milliseconds);
    // Flushes the database file and its log to the disk, as a checkpoint
    // that completes would, so that such a checkpoint has little left to
    // flush.
    MaybeError syncFiles();

    // The last failure of this connection, with what was being done.
    Error failure(std::string_view doing) const;
    // SQLite's primary result code of the last failure (SQLITE_BUSY and so on).
    int lastCode() const;

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// One transaction, rolled back unless committed. A writing one takes the
// write lock at its start, so two writers never deadlock on an upgrade.
class Transaction {
public:
    enum class Kind { Read, Write };
    static Result<std::unique_ptr<Transaction>> begin(Db& db, Kind kind);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    MaybeError commit();

private:
    explicit Transaction(Db& db) : db_(db) {}
    Db& db_;
    bool open_ = true;
};

}  // namespace sorvel::site::sql
