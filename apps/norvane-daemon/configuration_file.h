// ConfigurationFile: the file through which clients find the daemon,
// HOME/Library/Application Support/norvane/files.json, holding {"port", "token"}. It is written
// atomically (a temporary file in the same folder, then a rename), readable by the user alone,
// in a folder only the user can enter; it is removed when the object goes, unless another
// daemon has replaced it meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace NorvaneDaemon {

class ConfigurationFile {
 public:
  // Throws std::system_error or std::runtime_error when the file cannot be written.
  ConfigurationFile(const std::filesystem::path& home, std::uint16_t port, std::string token);
  ~ConfigurationFile();
  ConfigurationFile(const ConfigurationFile&) = delete;
  ConfigurationFile& operator=(const ConfigurationFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes the file now if it still holds this daemon's token. Idempotent.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  std::string token_;
  bool removed_ = false;
};

}  // namespace NorvaneDaemon
