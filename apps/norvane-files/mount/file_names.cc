/*
 * Checks a name against Linux's limits, and builds an alias by splitting the name at its last dot.
 */
#include "mount/file_names.h"

namespace NorvaneFiles::mount {

bool isUsableFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kMaxNameLength) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string aliasFor(std::string_view name, std::string_view identifier) {
  std::size_t dot = name.rfind('.');
  // With identifier X, "a.tar.gz" becomes "a.tar (X).gz" and ".profile" becomes ".profile (X)".
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string alias(name.substr(0, dot));
  alias.append(" (").append(identifier).append(")").append(name.substr(dot));
  return alias;
}

}  // namespace NorvaneFiles::mount
