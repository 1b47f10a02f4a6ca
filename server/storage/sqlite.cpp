// A thin RAII layer over the SQLite C API: one connection, statements prepared one at a time and bound
// by name, the busy retry (every 150 ms, up to 30 s), and transactions that roll back unless committed.
#include "server/storage/sqlite.h"

#include <thread>

#include "server/platform/ignored_failure.h"

namespace Sqlite {
namespace {

bool IsBusy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

// Calls attempt() until it gives something other than busy or locked, pausing between tries, for at most
// `limit` after the first try; the last result code is returned either way.
template <typename Attempt>
int RetryWhileBusy(std::chrono::milliseconds limit, Attempt attempt) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int rc = attempt();
        if (!IsBusy(rc) || std::chrono::steady_clock::now() - start >= limit) return rc;
        std::this_thread::sleep_for(BusyRetryInterval);
    }
}

[[noreturn]] void Throw(sqlite3* db, int rc) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw Error(message != nullptr ? message : sqlite3_errstr(rc), rc);
}

// Whether the text left after the first statement holds nothing that the engine would run: white space,
// "--" line comments and "/* */" block comments (an unclosed one runs to the end, as the engine reads it).
bool OnlyWhiteSpaceAndComments(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
        const char c = rest[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            const std::size_t end = rest.find('\n', i);
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            const std::size_t end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

Connection::Connection(const std::string& path, std::chrono::milliseconds busyLimit) : busyLimit_(busyLimit) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);  // a handle comes back even on failure and must be closed
    if (rc != SQLITE_OK) Throw(raw, rc);
}

Statement Connection::Prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = RetryWhileBusy(busyLimit_, [&] {
        return sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
    });
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        Throw(db_.get(), rc);
    }
    Statement statement(db_.get(), raw, busyLimit_);
    if (raw == nullptr) throw Error("the text holds no statement", SQLITE_MISUSE);
    const std::size_t used = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    if (!OnlyWhiteSpaceAndComments(sql.substr(used))) {
        throw Error("the text holds more than one statement", SQLITE_MISUSE);
    }
    return statement;
}

void Connection::Execute(std::string_view sql) { Prepare(sql).Run(); }

void Statement::BindText(const char* parameterName, std::string_view value) {
    const int index = sqlite3_bind_parameter_index(stmt_.get(), parameterName);
    if (index == 0) throw Error(std::string("no parameter named ") + parameterName, SQLITE_RANGE);
    // A null pointer would bind SQL NULL, so an empty text needs a real one.
    const char* data = value.data() != nullptr ? value.data() : "";
    const int rc = sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) Throw(db_, rc);
}

bool Statement::Step() {
    const int rc = RetryWhileBusy(busyLimit_, [&] { return sqlite3_step(stmt_.get()); });
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Throw(db_, rc);
}

void Statement::Run() {
    while (Step()) {
    }
}

void Statement::Reset() noexcept {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

std::int64_t Statement::ColumnInt64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

std::string Statement::ColumnText(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)));
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
    connection_.Execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (done_ || sqlite3_get_autocommit(connection_.Handle()) != 0) return;
    try {
        connection_.Execute("ROLLBACK");
    } catch (...) {
        // Nothing more can be done from a destructor; the engine rolls back when the connection closes.
        Platform::IgnoreFailure("Transaction: rollback");
    }
}

void Transaction::Commit() {
    connection_.Execute("COMMIT");
    done_ = true;
}

}  // namespace Sqlite
