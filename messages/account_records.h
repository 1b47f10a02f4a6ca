// Account records of the message vocabulary (registered for serialisation; no exchange uses them).
// Positional value records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class AccountCreationRequest {
public:
    AccountCreationRequest(std::optional<std::string> Username, std::optional<std::string> Password,
                           std::optional<std::string> Email);
    std::optional<std::string> Username, Password, Email;
    friend bool operator==(const AccountCreationRequest&, const AccountCreationRequest&) = default;
    std::size_t GetHashCode() const;
};

class AccountVerificationAttempt {
public:
    AccountVerificationAttempt(std::optional<std::string> Username, std::optional<std::string> VerificationCode);
    std::optional<std::string> Username, VerificationCode;
    friend bool operator==(const AccountVerificationAttempt&, const AccountVerificationAttempt&) = default;
    std::size_t GetHashCode() const;
};

class LoginAttempt {
public:
    LoginAttempt(std::optional<std::string> username, std::optional<std::string> password);
    std::optional<std::string> username, password;
    friend bool operator==(const LoginAttempt&, const LoginAttempt&) = default;
    std::size_t GetHashCode() const;
};

class LoginResponse {
public:
    LoginResponse(bool success, std::optional<std::string> token);
    bool success;
    std::optional<std::string> token;
    friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
    std::size_t GetHashCode() const;
};
