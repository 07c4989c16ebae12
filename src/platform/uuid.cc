#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace NorvaneFiles {

UUID::UUID() { uuid_generate_random(bytes_.data()); }

std::string UUID::uuidString() const {
  char text[37];
  uuid_unparse_upper(bytes_.data(), text);
  return std::string(text, 36);
}

}  // namespace NorvaneFiles
