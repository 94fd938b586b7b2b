#include "logging/request_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quenlith::logging {
namespace {

using namespace std::chrono_literals;

std::tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

RequestLineFields AliveFields() {
  RequestLineFields fields;
  fields.finish_time = MakeTime(2026, 12, 16, 2, 3, 4);
  fields.status = 200;
  fields.latency = 12345ns;
  fields.client_address = "127.0.0.1";
  fields.method = "GET";
  fields.path = "/alive";
  return fields;
}

TEST(FormatRequestLineTest, Layout) {
  EXPECT_EQ(FormatRequestLine(AliveFields()),
            "[QLS] 2026/12/16 - 02:03:04 | 200 |      12.345\xc2\xb5s |       127.0.0.1 | GET      "
            "\"/alive\"\n");
}

TEST(FormatRequestLineTest, FieldsAlignAndLongValuesAreNotCut) {
  const struct {
    const char* name;
    int status;
    std::chrono::nanoseconds latency;
    const char* client;
    const char* method;
    const char* path;
    const char* want_tail;  // everything after the time
  } cases[] = {
      {"not found", 404, 1500us, "", "POST", "/nowhere",
       " | 404 |         1.5ms |                 | POST     \"/nowhere\"\n"},
      {"slow", 200, 75250ms, "203.0.113.5", "GET", "/callback",
       " | 200 |         1m15s |     203.0.113.5 | GET      \"/callback\"\n"},
      {"long ipv6 and method", 500, 0ns, "2001:db8:1234:5678:9abc:def0:1234:5678", "OPTIONS", "/",
       " | 500 |            0s | 2001:db8:1234:5678:9abc:def0:1234:5678 | OPTIONS  \"/\"\n"},
      {"longer than its field", 1000, 100h, "1.2.3.4", "PROPFIND", "/x",
       " | 1000 |      100h0m0s |         1.2.3.4 | PROPFIND  \"/x\"\n"},
      {"quoted path", 404, 1ns, "::1", "GET", "/a\"b\nc\\",
       " | 404 |           1ns |             ::1 | GET      \"/a\\\"b\\nc\\\\\"\n"},
      {"control in method", 404, 1ns, "::1", "G\nT", "/",
       " | 404 |           1ns |             ::1 | G\\nT     \"/\"\n"},
  };
  for (const auto& c : cases) {
    RequestLineFields fields = AliveFields();
    fields.status = c.status;
    fields.latency = c.latency;
    fields.client_address = c.client;
    fields.method = c.method;
    fields.path = c.path;
    const std::string line = FormatRequestLine(fields);
    const std::string head = "[QLS] 2026/12/16 - 02:03:04";
    ASSERT_TRUE(line.starts_with(head)) << c.name << ": " << line;
    EXPECT_EQ(line.substr(head.size()), c.want_tail) << c.name;
  }
}

TEST(FormatRequestLineTest, WidthsCountCharactersNotBytes) {
  RequestLineFields fields = AliveFields();
  fields.latency = 999us;  // "999µs": 5 characters, 6 bytes
  const std::string line = FormatRequestLine(fields);
  EXPECT_NE(line.find(" |         999\xc2\xb5s | "), std::string::npos) << line;
}

TEST(FormatRequestLineTest, PadsDateAndTime) {
  RequestLineFields fields = AliveFields();
  fields.finish_time = MakeTime(987, 1, 2, 0, 0, 9);
  EXPECT_TRUE(FormatRequestLine(fields).starts_with("[QLS] 0987/01/02 - 00:00:09 | "));
}

TEST(FormatRequestLineTest, AppendsRecordedErrors) {
  const std::vector<std::string> errors = {"cannot write the answer: broken pipe", "second\nline"};
  RequestLineFields fields = AliveFields();
  fields.errors = errors;
  const std::string line = FormatRequestLine(fields);
  EXPECT_TRUE(
      line.ends_with("\"/alive\"\nError #01: cannot write the answer: broken pipe\nError #02: "
                     "second\\nline\n"))
      << line;
}

}  // namespace
}  // namespace quenlith::logging
