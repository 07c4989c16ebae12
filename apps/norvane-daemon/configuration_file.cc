/*
 * Publishes the port, token and process id as JSON under a name that never shows a half-written
 * file. The constructor fills a temporary file, then renames it into place. remove(), which the
 * destructor also calls, reads the file back and compares tokens before deleting it.
 */
#include "configuration_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "daemon/configuration.h"
#include "platform/json.h"
#include "platform/unique_fd.h"
#include "private_folder.h"
#include "random_text.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;
namespace {

namespace json = boost::json;

// A write may take only part of the bytes, so the loop goes on from `done`; an interrupted one is
// retried.
void writeAll(int fd, const std::string& bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path.string());
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ConfigurationFile::ConfigurationFile(const std::filesystem::path& home, std::uint16_t port,
                                     std::string token)
    : path_(NorvaneFiles::configurationPath(home)), token_(std::move(token)) {
  makePrivateFolder(home, path_.parent_path());
  auto temporary = path_.parent_path() / (".files.json." + randomHex(8));
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) throw std::system_error(errno, std::generic_category(), temporary.string());
  try {
    json::object content{{"port", port}, {"token", token_}, {"pid", ::getpid()}};
    writeAll(file.get(), NorvaneFiles::writeJSON(content) + "\n", temporary);
    // Syncing comes first so that the final name does not point at unsynced content; if it fails,
    // the rename is not tried.
    if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path_.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), path_.string());
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    // The destructor does not run for a constructor that throws, so the temporary file is unlinked
    // here.
    throw;
  }
}

ConfigurationFile::~ConfigurationFile() { remove(); }

void ConfigurationFile::remove() noexcept {
  if (removed_) return;
  // Set before the attempt, so a failed removal is not repeated by the destructor.
  removed_ = true;
  try {
    std::ifstream file(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    json::value content = NorvaneFiles::parseJSON(text);
    const json::string* token =
        NorvaneFiles::asString(NorvaneFiles::member(content.as_object(), "token"));
    if (token && equalInConstantTime(token_, *token)) ::unlink(path_.c_str());
  } catch (const std::exception&) {
    // Not ours any more, or gone: leave it.
  }
}

}  // namespace NorvaneDaemon
