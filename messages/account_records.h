// Account records of the message vocabulary (registered for serialisation; no exchange uses them).
// Positional value records: every member is set once by the constructor and read through its accessor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// There are no setters, so a single field cannot change after construction, though assigning a
// whole record still replaces it. The accessors return references into the record, which are valid
// only while it lives.
class AccountCreationRequest {
public:
    AccountCreationRequest(std::optional<std::string> Username, std::optional<std::string> Password,
                           std::optional<std::string> Email);

    const std::optional<std::string>& Username() const noexcept { return username_; }
    const std::optional<std::string>& Password() const noexcept { return password_; }
    const std::optional<std::string>& Email() const noexcept { return email_; }

    // Compares member by member. An absent text equals another absent text but not an empty one.
    friend bool operator==(const AccountCreationRequest&, const AccountCreationRequest&) = default;
    std::size_t GetHashCode() const;

private:
    // Equality compares these in declaration order; GetHashCode in the .cpp file lists them by
    // hand, so a new member has to be added there too.
    std::optional<std::string> username_, password_, email_;
};

class AccountVerificationAttempt {
public:
    AccountVerificationAttempt(std::optional<std::string> Username,
                               std::optional<std::string> VerificationCode);

    const std::optional<std::string>& Username() const noexcept { return username_; }
    const std::optional<std::string>& VerificationCode() const noexcept { return verificationCode_; }

    friend bool operator==(const AccountVerificationAttempt&, const AccountVerificationAttempt&) = default;
    std::size_t GetHashCode() const;

private:
    std::optional<std::string> username_, verificationCode_;
};

class LoginAttempt {
public:
    // Both texts may be absent; the constructor checks neither.
    LoginAttempt(std::optional<std::string> username, std::optional<std::string> password);

    const std::optional<std::string>& username() const noexcept { return username_; }
    const std::optional<std::string>& password() const noexcept { return password_; }

    friend bool operator==(const LoginAttempt&, const LoginAttempt&) = default;
    std::size_t GetHashCode() const;

private:
    std::optional<std::string> username_, password_;
};

class LoginResponse {
public:
    // Stores the two values as given and does not tie them together: a token can accompany a
    // failure, and a success can come without one.
    LoginResponse(bool success, std::optional<std::string> token);

    bool success() const noexcept { return success_; }
    const std::optional<std::string>& token() const noexcept { return token_; }

    // Two responses are equal when the flags match and the tokens match, absent tokens included.
    friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
    std::size_t GetHashCode() const;

private:
    bool success_;
    std::optional<std::string> token_;
};
