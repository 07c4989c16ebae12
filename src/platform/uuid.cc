#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace NorvaneFiles {

std::string newUUIDString() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];  // 36 characters and the terminating NUL
  uuid_unparse_upper(bytes, text);
  return std::string(text, 36);
}

}  // namespace NorvaneFiles
