// SPDX-License-Identifier: GPL-3.0-or-later
// A file mapped read-only into memory: its pages are read from disk when first touched and are
// shared with every other process that maps the same file, so large read-only data cost one copy
// on the machine however many programs use them.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace wf::platform {

class MappedFile {
 public:
  enum class Access {
    sequential,  // read in order: the system reads ahead
    random,      // looked up here and there: only the pages touched are read and kept
  };
  // Maps the whole of a regular file; an empty file gives no bytes. Throws FileError when the path
  // is missing, not a regular file, or cannot be mapped.
  explicit MappedFile(const std::filesystem::path& path, Access access = Access::random);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace wf::platform
