#pragma once

// The sockets of the fake token endpoint, one implementation per system side by side
// (fake_endpoint_socket_posix.cpp, fake_endpoint_socket_windows.cpp).

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace quenlith::support {

/// A two-way byte stream: a TCP connection, or a TLS session over one.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Bytes read into `out`, waiting for at least one; 0 at the end of the stream or on any
  /// failure.
  virtual std::size_t Read(char* out, std::size_t size) = 0;
  /// Sends every byte of `bytes`; false on any failure.
  virtual bool WriteAll(std::string_view bytes) = 0;
};

/// One accepted TCP connection, with TCP_NODELAY set; closed when destroyed.
class PeerConnection : public ByteStream {
 public:
  /// Ends a Read or WriteAll blocked in another thread, and fails every later one. Safe to call
  /// from any thread while the object lives.
  virtual void Stop() = 0;
};

/// A listening TCP socket on 127.0.0.1; closed when destroyed. Neither it nor its connections
/// are inherited by child processes.
class PeerListener {
 public:
  /// Listens on 127.0.0.1 with a port of the system's choice; fails with the step and the
  /// system's reason ("bind: ...").
  [[nodiscard]] static Result<std::unique_ptr<PeerListener>> Open();

  virtual ~PeerListener() = default;
  virtual int Port() const = 0;
  /// Waits for the next connection; null when taking it failed (as for a connection that went
  /// away first) or after Stop.
  virtual std::unique_ptr<PeerConnection> Accept() = 0;
  /// Ends an Accept blocked in another thread, and fails every later one. Safe to call from any
  /// thread while the object lives.
  virtual void Stop() = 0;
};

}  // namespace quenlith::support
