// The WinHTTP token client against a scripted HTTP peer on loopback.
#include "platform/token_client.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlith::platform {
namespace {

// A safety bound for waiting on a completion; the exchanges themselves end far sooner.
constexpr auto kCompletionBound = std::chrono::seconds(30);
// Marks a scripted answer that is never sent: the peer reads the request and stays silent.
constexpr char kSilence[] = "";

// Ties Winsock startup and cleanup to an object's lifetime. Copying is disabled because each
// WSACleanup has to pair with one WSAStartup.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() { ::WSACleanup(); }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
};

// Answers one connection per scripted answer, in order, and records each request.
class ScriptedPeer {
 public:
  // Opens the listening socket in the constructor, so clients can connect as soon as it returns; a
  // connection that arrives before the thread reaches accept waits in the backlog.
  explicit ScriptedPeer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so tests do not collide on a fixed number.
    // getsockname then reads back the chosen one for Url.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, SOMAXCONN);
    int length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because Serve uses the listener and the members declared after thread_, all of
    // which exist once the constructor body runs.
    thread_ = std::thread([this] { Serve(); });
  }

  // Closing the listener makes a pending accept fail, which ends Serve when scripted answers are
  // left over. This has to come before the join, which would otherwise wait forever for another
  // connection.
  ~ScriptedPeer() {
    ::closesocket(listener_);
    {
      const std::scoped_lock lock(mutex_);
      for (const SOCKET open : held_) ::closesocket(open);
    }
    thread_.join();
  }

  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Returns a copy taken under the lock, since the serving thread may still be appending.
  std::vector<std::string> Requests() {
    const std::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    // One connection consumes one answer, so a client that follows a redirect needs a second
    // entry. With an empty list the thread ends at once.
    for (const std::string& answer : answers_) {
      const SOCKET connection = ::accept(listener_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) return;
      std::string request = ReadRequest(connection);
      // The lock is taken only after the request has been read, so a slow client does not block
      // Requests. The request is stored before its answer is sent, so a test that has received the
      // answer will find it recorded.
      const std::scoped_lock lock(mutex_);
      requests_.push_back(std::move(request));
      if (answer == kSilence) {
        // Keeping the socket open makes the client wait; closing it would look like a dropped
        // connection instead of silence. The destructor closes it.
        held_.push_back(connection);
        continue;
      }
      ::send(connection, answer.data(), static_cast<int>(answer.size()), 0);
      ::shutdown(connection, SD_SEND);
      ::closesocket(connection);
    }
  }

  // Reads the header and as much body as Content-Length announces.
  static std::string ReadRequest(SOCKET connection) {
    std::string request;
    std::array<char, 4096> buffer{};
    // TCP may split a request anywhere, so the whole buffer is searched again after each receive
    // until header and body are complete.
    while (true) {
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body = 0;
        constexpr std::string_view kLength = "Content-Length: ";
        // The match must lie before the blank line, so the same text inside a body is not taken
        // for the header. The spelling and the single space must match exactly; without a match
        // the body counts as empty.
        if (const auto at = request.find(kLength); at != std::string::npos && at < end) {
          body = std::stoul(request.substr(at + kLength.size()));
        }
        // The 4 is the length of the blank-line marker. For the 38-byte body of FormPost and a
        // header ending at offset 200, reading stops once 242 bytes are there.
        if (request.size() >= end + 4 + body) return request;
      }
      const int got = ::recv(connection, buffer.data(), static_cast<int>(buffer.size()), 0);
      // A closed or failed connection yields whatever arrived so far, possibly nothing.
      if (got <= 0) return request;
      request.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  // Declared first so that Winsock is started before the constructor body opens the socket, and
  // cleaned up only after the destructor has closed the sockets and joined the thread.
  WinsockSession winsock_;
  std::vector<std::string> answers_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<SOCKET> held_;
};

// Turns the callback interface into a blocking call: the completion stores its result in a promise
// and the test thread waits on the matching future.
TokenResult PostAndWait(TokenClient& client, TokenRequest request) {
  std::promise<TokenResult> promise;
  auto future = promise.get_future();
  client.Post(std::move(request),
              [&promise](TokenResult result) { promise.set_value(std::move(result)); });
  if (future.wait_for(kCompletionBound) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not complete";
    return std::unexpected(TokenFailure{TokenFailure::Kind::kSend, "no completion"});
  }
  return future.get();
}

// The 10-second limit is shorter than the 30-second completion bound, so a client that hits its
// own limit can still report that failure before the wait gives up.
TokenRequest FormPost(std::string url) {
  return TokenRequest{.url = std::move(url),
                      .content_type = "application/x-www-form-urlencoded",
                      .body = "code=abc&grant_type=authorization_code",
                      .time_limit = std::chrono::milliseconds(10'000)};
}

std::unique_ptr<TokenClient> Client() { return MakeTokenClient(FixedEnvironment({})); }

// The status line is expected without the HTTP version. Checking the end of the recorded request
// proves that the body follows the blank line directly and that nothing comes after it.
TEST(WinHttpTokenClientTest, PostsTheFormAndReportsTheStatusLine) {
  ScriptedPeer peer(
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nSet-Cookie: a=b\r\n\r\n{\"ok\":true}"});
  auto client = Client();
  const TokenResult result = PostAndWait(*client, FormPost(peer.Url("/idp/token")));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->status_line, "200 OK");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_TRUE(requests[0].starts_with("POST /idp/token HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Content-Type: application/x-www-form-urlencoded\r\n"),
            std::string::npos)
      << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\ncode=abc&grant_type=authorization_code"))
      << requests[0];
}

// An HTTP error status is still a completed exchange, so the result holds a value and not a
// failure. The unusual phrase "Who Are You" shows that the text comes from the wire and not from a
// table of standard phrases.
TEST(WinHttpTokenClientTest, RefusalsCompleteWithTheirStatusLineAsSent) {
  struct Case {
    std::string answer;
    int status;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 400, "400 Bad Request"},
      {"HTTP/1.1 401 Who Are You\r\nContent-Length: 0\r\n\r\n", 401, "401 Who Are You"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad", 500,
       "500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({c.answer});
    auto client = Client();
    const TokenResult result = PostAndWait(*client, FormPost(peer.Url("/token")));
    ASSERT_TRUE(result.has_value()) << c.answer << ": " << result.error().message;
    EXPECT_EQ(result->status, c.status) << c.answer;
    EXPECT_EQ(result->status_line, c.status_line) << c.answer;
  }
}

// 302 and 303 must turn into a GET without the form, while 307 and 308 repeat the POST with its
// body. The location "/a/../next?x=1" also checks that dot segments are resolved to "/next" and
// that the query survives.
TEST(WinHttpTokenClientTest, RedirectsKeepThePostOnlyFor307And308) {
  struct Case {
    int status;
    std::string second_request_line;
    bool body_repeated;
  };
  const std::vector<Case> cases = {
      {302, "GET /next?x=1 HTTP/1.1", false},
      {303, "GET /next?x=1 HTTP/1.1", false},
      {307, "POST /next?x=1 HTTP/1.1", true},
      {308, "POST /next?x=1 HTTP/1.1", true},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({"HTTP/1.1 " + std::to_string(c.status) +
                           " Moved\r\nLocation: /a/../next?x=1\r\nContent-Length: 0\r\n\r\n",
                       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    auto client = Client();
    const TokenResult result = PostAndWait(*client, FormPost(peer.Url("/token")));
    ASSERT_TRUE(result.has_value()) << c.status << ": " << result.error().message;
    EXPECT_EQ(result->status, 200) << c.status;
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2U) << c.status;
    EXPECT_TRUE(requests[1].starts_with(c.second_request_line + "\r\n"))
        << c.status << ": " << requests[1];
    EXPECT_EQ(requests[1].ends_with("grant_type=authorization_code"), c.body_repeated)
        << c.status << ": " << requests[1];
  }
}

// The first POST and ten followed redirects use up all 11 answers; the eleventh is a redirect too
// and must not be followed. The error names the redirect target, not the original "/token", and
// still begins with "Post".
TEST(WinHttpTokenClientTest, StopsAfterTenRedirects) {
  std::vector<std::string> answers(
      11, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
  ScriptedPeer peer(answers);
  auto client = Client();
  const TokenResult result = PostAndWait(*client, FormPost(peer.Url("/token")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(result.error().message,
            "Post \"" + peer.Url("/loop") + "\": stopped after 10 redirects");
}

TEST(WinHttpTokenClientTest, TheTimeLimitBoundsTheWaitForTheAnswerHeader) {
  ScriptedPeer peer({kSilence});
  auto client = Client();
  TokenRequest request = FormPost(peer.Url("/token"));
  // The peer accepts and reads the request but stays silent, so only this short limit can end the
  // exchange, well before the 30-second bound.
  request.time_limit = std::chrono::milliseconds(300);
  const TokenResult result = PostAndWait(*client, std::move(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TokenFailure::Kind::kSend);
  EXPECT_EQ(result.error().message,
            "Post \"" + peer.Url("/token") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST(WinHttpTokenClientTest, FailuresBeforeAnyAnswerNameTheAddress) {
  // A port that was just free: nothing listens there.
  std::string closed_url;
  std::string closed_port;
  {
    // The inner scope destroys the peer and closes its listener, leaving a loopback port that
    // should refuse connections.
    ScriptedPeer peer({});
    closed_url = peer.Url("/token");
    closed_port = closed_url.substr(closed_url.rfind(':') + 1,
                                    closed_url.find("/token") - closed_url.rfind(':') - 1);
  }
  struct Case {
    std::string url;
    TokenFailure::Kind kind;
    std::string message;
  };
  // Only the malformed escape counts as a build failure, because that URL cannot be parsed. The
  // wrong scheme and the absent host parse and are refused when sending, the same kind as the
  // refused connection.
  const std::vector<Case> cases = {
      {closed_url, TokenFailure::Kind::kSend,
       "Post \"" + closed_url + "\": dial tcp 127.0.0.1:" + closed_port +
           ": connect: connection refused"},
      {"ftp://idp.example/token", TokenFailure::Kind::kSend,
       "Post \"ftp://idp.example/token\": unsupported protocol scheme \"ftp\""},
      {"http:///token", TokenFailure::Kind::kSend,
       "Post \"http:///token\": http: no Host in request URL"},
      {"http://idp.example/%zz", TokenFailure::Kind::kBuild,
       "parse \"http://idp.example/%zz\": invalid URL escape \"%zz\""},
  };
  // One client serves all cases, so a failed exchange must not keep it from handling the next one.
  auto client = Client();
  for (const Case& c : cases) {
    const TokenResult result = PostAndWait(*client, FormPost(c.url));
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << c.url;
    EXPECT_EQ(result.error().message, c.message) << c.url;
  }
}

}  // namespace
}  // namespace quenlith::platform
