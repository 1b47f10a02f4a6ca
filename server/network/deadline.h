// Deadline: a time limit for one asynchronous socket operation, which is cancelled when the limit passes.
// Used for the first line of a handshake and for every write to a client.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

namespace Program {

// Create it on the executor (strand) that runs the operation, pass Token() as the operation's completion
// token (results come back as a tuple with the error code first), and keep it alive until the operation has
// completed. One operation per Deadline.
class Deadline {
public:
    template <class Duration>
    Deadline(const asio::any_io_executor& executor, Duration limit)
        : timer_(executor), state_(std::make_shared<State>()) {
        timer_.expires_after(limit);
        timer_.async_wait([state = state_](std::error_code ec) {
            if (ec) return;
            state->signal.emit(asio::cancellation_type::terminal);
        });
    }
    ~Deadline() {
        timer_.cancel();
        // A timer handler that is already queued must find no operation to cancel: the slot's handler refers
        // to the socket, which may be gone by then.
        state_->signal.slot().clear();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    auto Token() {
        return asio::bind_cancellation_slot(state_->signal.slot(),
                                            asio::experimental::as_tuple(asio::use_awaitable));
    }

private:
    struct State {
        asio::cancellation_signal signal;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

}  // namespace Program
