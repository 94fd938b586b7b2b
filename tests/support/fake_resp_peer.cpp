/*
 * A RESP server for tests that listens on a loopback port and answers each command through a
 * caller-supplied function. One thread accepts connections and starts a serving thread for each;
 * that thread buffers input, cuts whole commands from it and sends the answers at once or byte by
 * byte. The mutex guards the stop flag, the connection and thread lists and the trickle count, and
 * the destructor relies on them to wake and join the threads.
 */
#include "support/fake_resp_peer.h"

#include <charconv>
#include <optional>
#include <utility>

namespace quenlith::support {
namespace {

constexpr std::size_t kReadChunk = 4096;

// The number after the type byte of a RESP header line ("*3", "$5").
std::optional<std::size_t> HeaderNumber(std::string_view line) {
  std::size_t number = 0;
  if (line.size() < 2) return std::nullopt;
  const auto [end, error] = std::from_chars(line.data() + 1, line.data() + line.size(), number);
  // The number must fill the rest of the line: "$5" gives 5, while "$5x" and "$-1" give nullopt.
  if (error != std::errc{} || end != line.data() + line.size()) return std::nullopt;
  return number;
}

// Takes one whole command (an array of bulk strings, as clients send them) from the front of
// `buffer`; nullopt while it is incomplete.
std::optional<std::vector<std::string>> TakeCommand(std::string& buffer) {
  // Only this cursor moves during parsing; the buffer stays whole until the end, so an incomplete
  // command is parsed afresh after the next read.
  std::size_t at = 0;
  auto line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = buffer.find("\r\n", at);
    if (end == std::string::npos) return std::nullopt;
    const std::string_view taken = std::string_view(buffer).substr(at, end - at);
    at = end + 2;
    return taken;
  };
  const auto head = line();
  const auto count = head ? HeaderNumber(*head) : std::nullopt;
  if (!count) return std::nullopt;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < *count; ++i) {
    const auto size_line = line();
    const auto size = size_line ? HeaderNumber(*size_line) : std::nullopt;
    // The 2 is the CRLF after the data. For "*1\r\n$4\r\nPING\r\n" the cursor is 8 here, so 14
    // bytes must be present.
    if (!size || buffer.size() < at + *size + 2) return std::nullopt;
    words.push_back(buffer.substr(at, *size));
    at += *size + 2;
  }
  buffer.erase(0, at);
  return words;
}

}  // namespace

std::string RespBulk(std::string_view text) {
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

// Elements must already be RESP-encoded, since they are joined unchanged.
std::string RespArray(std::initializer_list<std::string> elements) {
  std::string out = "*" + std::to_string(elements.size()) + "\r\n";
  for (const std::string& element : elements) out += element;
  return out;
}

std::string RespError(std::string_view text) { return "-" + std::string(text) + "\r\n"; }

std::string RespSubscribed(std::string_view channel) {
  return RespArray({RespBulk("subscribe"), RespBulk(channel), ":1\r\n"});
}

FakeRespPeer::Answer FakeRespPeer::Endless(const std::vector<std::string>& /*command*/) {
  constexpr std::size_t kLength = 100000;
  // The closing CRLF of the bulk string is left out, so the reply stays incomplete even once every
  // byte is sent.
  return {.bytes = "*1\r\n$" + std::to_string(kLength) + "\r\n" + std::string(kLength, 'a'),
          .pace = Pace::kTrickle};
}

Result<std::unique_ptr<FakeRespPeer>> FakeRespPeer::Start(Answering answering) {
  auto listener = PeerListener::Open();
  if (!listener) return std::unexpected(listener.error());
  return std::unique_ptr<FakeRespPeer>(
      new FakeRespPeer(std::move(*listener), std::move(answering)));
}

FakeRespPeer::FakeRespPeer(std::unique_ptr<PeerListener> listener, Answering answering)
    : listener_(std::move(listener)), answering_(std::move(answering)) {
  accepting_ = std::jthread([this] { AcceptAll(); });
}

FakeRespPeer::~FakeRespPeer() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
    // Stopping under the lock pairs with the check in AcceptAll: a connection is either listed
    // here or dropped there.
    for (const auto& connection : connections_) connection->Stop();
  }
  changed_.notify_all();
  listener_->Stop();
  accepting_.join();  // no connection is added after this
  for (std::jthread& thread : serving_) thread.join();
}

bool FakeRespPeer::WaitUntilTrickling(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return trickling_ > 0; });
}

void FakeRespPeer::AcceptAll() {
  for (;;) {
    std::shared_ptr<PeerConnection> connection = listener_->Accept();
    const std::scoped_lock lock(mutex_);
    if (stopping_) return;
    if (!connection) continue;
    connections_.push_back(connection);
    // The thread shares ownership with the list, so the destructor can still stop the connection.
    serving_.emplace_back([this, connection] { Serve(*connection); });
  }
}

void FakeRespPeer::Serve(PeerConnection& connection) {
  std::string buffer;
  char chunk[kReadChunk];
  for (;;) {
    while (auto command = TakeCommand(buffer)) {
      // Runs without the mutex, so connections may call the answering function concurrently.
      if (!Send(connection, answering_(*command))) return;
    }
    const std::size_t got = connection.Read(chunk, sizeof chunk);
    if (got == 0) return;
    buffer.append(chunk, got);
  }
}

bool FakeRespPeer::Send(PeerConnection& connection, const Answer& answer) {
  if (answer.pace == Pace::kAtOnce) return connection.WriteAll(answer.bytes);
  std::unique_lock lock(mutex_);
  ++trickling_;
  changed_.notify_all();
  bool sent = true;
  for (const char byte : answer.bytes) {
    // A write can block, and the destructor needs the mutex to stop it.
    lock.unlock();
    sent = connection.WriteAll(std::string_view(&byte, 1));
    lock.lock();
    // Pauses between bytes, but ends early when the destructor sets the flag.
    if (!sent || changed_.wait_for(lock, kTricklePace, [this] { return stopping_; })) {
      sent = false;
      break;
    }
  }
  --trickling_;
  return sent;
}

}  // namespace quenlith::support
