// JsonError: the one error kind that reading JSON text raises, whatever the fault.
// It carries the reader's description and the byte offset in the text at which the fault was found.
#include "messages/json/json_error.h"

namespace Json {

JsonError::JsonError(const std::string& description, std::size_t position)
    : std::runtime_error(description + " (at byte " + std::to_string(position) + ")"),
      description_(description),
      position_(position) {}

}  // namespace Json
