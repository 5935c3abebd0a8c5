// Readers at absolute offsets: over bytes in memory (borrowed or owned) or
// over a file opened for reading. Archive uploads send sections of one; the
// game readers read headers and tables out of one without loading a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tamsell {

// Reads at absolute offsets; fills up to n bytes and returns how many it read,
// fewer only at the end of the data. A negative offset is an error.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<size_t> readAt(int64_t offset, char* buf, size_t n) = 0;
};

// Over bytes in memory that the caller keeps alive.
class MemoryReaderAt : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Over bytes in memory that the reader owns.
class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Over a plain file on disk (opened as openPlain does: a link, FIFO or device
// is refused), opened for reading and closed when destroyed.
class FileReaderAt : public ReaderAt {
 public:
  static Result<std::unique_ptr<FileReaderAt>> open(const std::filesystem::path& path);
  ~FileReaderAt() override;
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;
  Result<size_t> readAt(int64_t offset, char* buf, size_t n) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  FileReaderAt(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace tamsell
