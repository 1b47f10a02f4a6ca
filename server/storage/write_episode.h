// WriteEpisode: a failure episode of the writes to "chatroom.db": its start and its end are one console line
// each, so that a failing store is seen without a line per row. CanPass: which engine failures a later write
// can get past. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "server/output/msg_out.h"

namespace Program::DatabaseManager {

class WriteEpisode {
public:
    void Reset(std::string path) {
        std::lock_guard lock(lock_);
        path_ = std::move(path);
        failing_ = false;
        dropped_ = 0;
    }
    std::string Path() {
        std::lock_guard lock(lock_);
        return path_;
    }
    // `what` is the write that failed ("storing message history"), `reason` the engine's text.
    void Failed(std::string_view what, std::string_view reason) {
        std::string line;
        {
            std::lock_guard lock(lock_);
            if (failing_) return;
            failing_ = true;
            line = "An error occurred when " + std::string(what) + " in " + path_ + ": " +
                   std::string(reason) + ". Unstored messages are kept and retried.";
        }
        MsgOut(line, MsgLevel::Error);
    }
    void Dropped(std::size_t rows) {
        std::lock_guard lock(lock_);
        dropped_ += rows;
    }
    void Succeeded() {
        std::string line;
        {
            std::lock_guard lock(lock_);
            if (!failing_) return;
            failing_ = false;
            line = "Writing to " + path_ + " works again.";
            if (dropped_ == 1) line += " 1 queued message was dropped while it failed.";
            if (dropped_ > 1)
                line += " " + std::to_string(dropped_) + " queued messages were dropped while it failed.";
            dropped_ = 0;
        }
        MsgOut(line, MsgLevel::Success);
    }

    // The process ends with `rows` unstored; with them are lost those dropped in an episode not yet ended.
    void Abandoned(std::size_t rows) {
        std::string line;
        {
            std::lock_guard lock(lock_);
            const std::size_t lost = rows + dropped_;
            dropped_ = 0;
            if (lost == 0) return;
            line = lost == 1
                       ? "1 unstored message is lost: the server ends before it could be written to " +
                             path_ + "."
                       : std::to_string(lost) +
                             " unstored messages are lost: the server ends before they could be written to " +
                             path_ + ".";
        }
        MsgOut(line, MsgLevel::Error);
    }

private:
    std::mutex lock_;
    std::string path_;
    bool failing_ = false;
    std::size_t dropped_ = 0;
};

// The one episode of the database that is open (its path set by OpenConnection).
WriteEpisode& StoreEpisode();

// Failures that the same write can get past later: a full disk, a read-only file, an I/O error, a busy or
// locked database, a journal that could not be opened. Any other (above all a table that is gone) is final.
bool CanPass(int code);

}  // namespace Program::DatabaseManager
