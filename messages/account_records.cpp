// Account records of the message vocabulary (registered for serialisation; no exchange uses them).
// Positional value records: every member is set once by the constructor and read through its accessor.
#include "messages/account_records.h"

#include <utility>

#include "messages/record_hash.h"

using RecordHash::Of;

// The texts are taken by value and moved into place, so a caller that passes temporaries pays for
// no copy. An absent text stays absent and does not turn into an empty one.
AccountCreationRequest::AccountCreationRequest(std::optional<std::string> Username,
                                               std::optional<std::string> Password,
                                               std::optional<std::string> Email)
    : username_(std::move(Username)), password_(std::move(Password)), email_(std::move(Email)) {}

// Hashes the same members that the defaulted equality compares. A member that equality ignored
// must not enter here, or equal records could get different hashes.
std::size_t AccountCreationRequest::GetHashCode() const {
    return RecordHash::Make<AccountCreationRequest>(Of(username_), Of(password_), Of(email_));
}

AccountVerificationAttempt::AccountVerificationAttempt(std::optional<std::string> Username,
                                                       std::optional<std::string> VerificationCode)
    : username_(std::move(Username)), verificationCode_(std::move(VerificationCode)) {}

// Follows the declaration order of the members, as the other hashes in this file do.
std::size_t AccountVerificationAttempt::GetHashCode() const {
    return RecordHash::Make<AccountVerificationAttempt>(Of(username_), Of(verificationCode_));
}

LoginAttempt::LoginAttempt(std::optional<std::string> username, std::optional<std::string> password)
    : username_(std::move(username)), password_(std::move(password)) {}

std::size_t LoginAttempt::GetHashCode() const {
    return RecordHash::Make<LoginAttempt>(Of(username_), Of(password_));
}

LoginResponse::LoginResponse(bool success, std::optional<std::string> token)
    : success_(success), token_(std::move(token)) {}

std::size_t LoginResponse::GetHashCode() const {
    // success_ goes in directly as 1 or 0; Of is applied to the optional text.
    return RecordHash::Make<LoginResponse>(std::size_t{success_ ? 1u : 0u}, Of(token_));
}
