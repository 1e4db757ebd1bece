// The few pieces of libpqxx that the PostgreSQL store's files share: a
// pooled connection with its prepared statements, and one transaction's
// statements with bound parameters. Only site/store/ includes this.
#pragma once

#include <pqxx/pqxx>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace sorvel::site::pg {

class Conn {
public:
    explicit Conn(const std::string& conninfo) : c(conninfo) {}
    pqxx::connection c;
    // Names of the statements prepared on this connection.
    std::unordered_set<std::string> prepared;
};

// Every text a caller gives is kept byte for byte (NULs and bytes that are
// not UTF-8 included), so text goes into BYTEA columns as binary values.
struct Bytes {
    const std::string& text;
};
inline pqxx::binarystring arg(const Bytes& b) { return pqxx::binarystring(b.text.data(), b.text.size()); }
inline std::int64_t arg(std::int64_t v) { return v; }
inline int arg(int v) { return v; }
inline bool arg(bool v) { return v; }
inline std::string arg(const char* v) { return v; }
inline const std::string& arg(const std::string& v) { return v; }

inline std::string bytes(const pqxx::field& f) { return f.is_null() ? std::string() : pqxx::binarystring(f).str(); }

// The statements of one transaction, each prepared once per connection.
class Sql {
public:
    Sql(Conn& conn, pqxx::transaction_base& tx) : conn_(conn), tx_(tx) {}

    template <class... A>
    pqxx::result operator()(std::string_view text, const A&... args) {
        const std::string& name = prepare(text);
        return tx_.exec_prepared(name, arg(args)...);
    }
    // Several statements without parameters (the schema's steps).
    pqxx::result script(const std::string& text) { return tx_.exec(text); }

private:
    const std::string& prepare(std::string_view text);
    Conn& conn_;
    pqxx::transaction_base& tx_;
};

}  // namespace sorvel::site::pg
