// The handles the kernel holds for open files and folders (fuse_file_info::fh). They are owned
// here, not by the kernel: a handle that the kernel never released before the mount ended (the
// mount stopped while a program still had the file open) goes with its owner. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace NorvaneFiles::mount {

template <typename Handle>
class OpenHandles {
 public:
  // Keeps the handle; gives the number the kernel is to hold for it.
  std::uint64_t add(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(mutex_);
    Handle* raw = handle.get();
    handles_.emplace(raw, std::move(handle));
    return reinterpret_cast<std::uint64_t>(raw);
  }
  // REQUIRES: `number` was given by add and not taken since.
  static Handle& at(std::uint64_t number) { return *reinterpret_cast<Handle*>(number); }
  // Gives the handle back, its number no longer held; null for a number not held.
  std::unique_ptr<Handle> take(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    auto found = handles_.find(reinterpret_cast<Handle*>(number));
    if (found == handles_.end()) return nullptr;
    std::unique_ptr<Handle> handle = std::move(found->second);
    handles_.erase(found);
    return handle;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Handle*, std::unique_ptr<Handle>> handles_;  // guarded by mutex_
};

}  // namespace NorvaneFiles::mount
