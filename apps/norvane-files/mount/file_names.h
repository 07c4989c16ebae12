// Which item names can be shown as file names on Linux, and the name under which a second item
// of the same name in one folder is shown.
#pragma once

#include <string>
#include <string_view>

namespace NorvaneFiles::mount {

// Linux's limit on one path component, in bytes.
inline constexpr std::size_t kMaxNameLength = 255;

// False for names that no Linux file can have: empty, ".", "..", holding "/" or NUL, or longer
// than kMaxNameLength bytes.
bool isUsableFileName(std::string_view name);

// "report (ID).pdf" for "report.pdf": the identifier in brackets before the extension (a
// leading dot does not start one), or at the end of a name without one.
std::string aliasFor(std::string_view name, std::string_view identifier);

}  // namespace NorvaneFiles::mount
