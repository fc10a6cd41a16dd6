// Reader: the byte stream that object storage reads from (Put) and hands
// out (Get). Pull-style and minimal so the edge can copy a segment from
// storage to a viewer through one buffer, and so any source (a file, a tus
// upload, a tee) can feed Put.
//
// A Reader is used by one thread at a time; different Readers are
// independent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace selvarinth::storage {

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads up to n bytes into buf and returns how many were read; 0 means
  // the end of the stream (only ever returned at the end, never for n > 0
  // while bytes remain). REQUIRES: n > 0 and not closed.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;

  // Releases what the stream holds; safe to call more than once. The
  // destructor closes an open stream too, dropping its error.
  virtual Error Close() = 0;

  // The open file descriptor behind this stream, or -1. Lets the local
  // store copy file to file inside the kernel.
  virtual int fd() const { return -1; }
};

using ReaderPtr = std::unique_ptr<Reader>;

// A Reader over an open file descriptor, reading from its current offset;
// takes ownership of fd.
ReaderPtr FileReader(int fd);

// Opens `path` for reading; the error names the path.
Result<ReaderPtr> OpenFile(const std::string& path);

// A Reader over bytes held in memory.
ReaderPtr StringReader(std::string data);

// Reads `r` to its end into a string. For tests and small objects only.
Result<std::string> ReadAll(Reader& r);

}  // namespace selvarinth::storage
