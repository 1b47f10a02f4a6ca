// A thin RAII layer over the SQLite C API: one connection, statements prepared one at a time and bound
// by name, the busy retry (every 150 ms, up to 30 s), and transactions that roll back unless committed.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Sqlite {

// Every engine failure: the engine's message and result code.
class Error : public std::runtime_error {
public:
    Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int Code() const noexcept { return code_; }

private:
    int code_;
};

class Statement;

// How long a busy or locked database is retried (every 150 ms) before the engine's error stands.
inline constexpr std::chrono::milliseconds DefaultBusyLimit{30'000};
inline constexpr std::chrono::milliseconds BusyRetryInterval{150};

// A connection is not safe for overlapping use: its owner serialises every statement on it.
class Connection {
public:
    // Opens read-write, creating the file when missing (":memory:" for an in-memory database).
    explicit Connection(const std::string& path, std::chrono::milliseconds busyLimit = DefaultBusyLimit);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* Handle() const noexcept { return db_.get(); }
    // True when the engine could open the file for reading only (it then does so without a word).
    bool ReadOnly() const noexcept { return sqlite3_db_readonly(db_.get(), "main") == 1; }
    // Prepares exactly one statement; a text that holds more than one statement is an Error and nothing of
    // it runs.
    Statement Prepare(std::string_view sql);
    // Prepare + run to completion, for statements without result rows.
    void Execute(std::string_view sql);

private:
    struct Closer {
        void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Closer> db_;
    std::chrono::milliseconds busyLimit_;
};

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    void BindText(const char* parameterName, std::string_view value);  // e.g. "@username"
    // One step, retried while busy or locked (every 150 ms, up to 30 s). True while a row is available.
    bool Step();
    void Run();  // steps until done
    // Ready to run again, its parameters unbound.
    void Reset() noexcept;
    std::int64_t ColumnInt64(int index) const;
    std::string ColumnText(int index) const;  // NULL gives ""

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::chrono::milliseconds busyLimit)
        : db_(db), stmt_(stmt), busyLimit_(busyLimit) {}
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    std::chrono::milliseconds busyLimit_;
};

// BEGIN IMMEDIATE on construction (the write lock up front, so a busy database is met and retried there,
// never halfway through); ROLLBACK in the destructor unless Commit() succeeded.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    Connection& connection_;
    bool done_ = false;
};

}  // namespace Sqlite
