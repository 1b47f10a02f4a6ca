// JsonError: the one error kind that reading JSON text raises, whatever the fault.
// It carries the reader's description and the byte offset in the text at which the fault was found.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace Json {

class JsonError : public std::runtime_error {
public:
    JsonError(const std::string& description, std::size_t position);

    const std::string& Description() const noexcept { return description_; }
    std::size_t Position() const noexcept { return position_; }

private:
    std::string description_;
    std::size_t position_;
};

}  // namespace Json
