#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "support/fake_endpoint_socket.h"

namespace quenlith::support {

/// `text` as a RESP bulk string.
std::string RespBulk(std::string_view text);
/// The RESP array of `elements`, each already encoded.
std::string RespArray(std::initializer_list<std::string> elements);
/// `text` as a RESP error ("-<text>\r\n").
std::string RespError(std::string_view text);
/// The confirmation of SUBSCRIBE to `channel`, as the first of one.
std::string RespSubscribed(std::string_view channel);

/// A stand-in Redis server or sentinel on a loopback port: reads commands in RESP and answers
/// each as the test says, one thread per connection. Every thread ends when the object goes.
class FakeRespPeer {
 public:
  /// How an answer goes out: whole, or one byte every kTricklePace.
  enum class Pace { kAtOnce, kTrickle };
  /// What to send for one command; empty bytes send nothing.
  struct Answer {
    std::string bytes;
    Pace pace = Pace::kAtOnce;
  };
  /// Picks the answer to a command (its words); called on the connection's thread.
  using Answering = std::function<Answer(const std::vector<std::string>& command)>;

  static constexpr std::chrono::milliseconds kTricklePace{250};

  /// Listens on 127.0.0.1 with a port of the system's choice.
  [[nodiscard]] static Result<std::unique_ptr<FakeRespPeer>> Start(Answering answering);

  /// Answers every command with far more than anyone waits for, trickled.
  static Answer Endless(const std::vector<std::string>& command);

  ~FakeRespPeer();
  FakeRespPeer(const FakeRespPeer&) = delete;
  FakeRespPeer& operator=(const FakeRespPeer&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(listener_->Port()); }

  /// Waits until an answer is being trickled now; false when none is within `bound`.
  bool WaitUntilTrickling(std::chrono::milliseconds bound);

 private:
  FakeRespPeer(std::unique_ptr<PeerListener> listener, Answering answering);
  void AcceptAll();
  void Serve(PeerConnection& connection);
  bool Send(PeerConnection& connection, const Answer& answer);

  std::unique_ptr<PeerListener> listener_;
  const Answering answering_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                                     // under mutex_
  int trickling_ = 0;                                         // under mutex_
  std::vector<std::shared_ptr<PeerConnection>> connections_;  // under mutex_
  std::vector<std::jthread> serving_;                         // under mutex_
  std::jthread accepting_;                                    // last
};

}  // namespace quenlith::support
