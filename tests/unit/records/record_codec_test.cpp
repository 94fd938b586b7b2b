/*
 * Pins the stored text form of a record from both sides: what EncodeRecord writes and what
 * DecodeRecord accepts. Each field is a name, an equals sign, a byte length, a colon, the value
 * and a line feed. Because values are read by length, they need no escaping. The tests cover the
 * round trip, the exact bytes, tolerance of unknown or absent fields, and refusal of damaged
 * input.
 */
#include "records/record_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::records {
namespace {

TEST(RecordCodecTest, EveryFieldComesBackWhole) {
  // Strings holding a NUL are built with an explicit length, since a plain literal would be cut at
  // that byte. A reported but empty group list has to stay distinct from one that was not
  // reported.
  const std::vector<OidcRequest> records = {
      NewOidcRequest("https://idp.example.com/a/Tarvesk.aspx?state=s1", "s1", "verifier", "app"),
      {.Url = "u", .State = "s", .CodeVerifier = "v", .ClientID = "", .Authenticated = true},
      // Bytes the format itself uses, line feeds, NUL and bytes above 127 stay as they were.
      {.Url = std::string("a=1:\n\0b", 7),
       .State = "k=3:x\n",
       .CodeVerifier = "\xff\xfe",
       .ClientID = "Url=3:abc\n",
       .Authenticated = false},
      // The identity of a verified or refused attempt.
      {.Url = "u",
       .State = "s",
       .CodeVerifier = "v",
       .ClientID = "c",
       .Authenticated = true,
       .Nonce = "n0nce",
       .RequestedUser = "alice",
       .Refused = "signed in as a different user",
       .Subject = "24400320",
       .IdentityUser = "Alice"},
      // Groups, with bytes the list itself uses, an empty name and none at all.
      {.Url = "u",
       .State = "s",
       .CodeVerifier = "v",
       .ClientID = "c",
       .Authenticated = true,
       .GroupsReported = true,
       .Groups = {"vpn", "3:x", "", std::string("a\n\0:", 4), "Groups=1:z\n"}},
      {.Url = "", .State = "", .CodeVerifier = "", .ClientID = "", .GroupsReported = true},
      // A device attempt with a lifetime of its own.
      {.Url = "https://idp.example.com/device",
       .State = "s",
       .CodeVerifier = "",
       .ClientID = "c",
       .Flow = "device",
       .LifetimeSeconds = 610},
      {},
  };
  for (const OidcRequest& record : records) {
    const std::string encoded = EncodeRecord(record);
    auto decoded = DecodeRecord(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message << " for " << FormatRecord(record);
    EXPECT_EQ(*decoded, record) << FormatRecord(record);
  }
}

// Stored values outlive the process that wrote them, so a change to names, order or number format
// shows up here. Empty fields are written too, with length 0.
TEST(RecordCodecTest, TheStoredFormIsNamedLengthPrefixedFields) {
  const OidcRequest record{
      .Url = "u", .State = "st", .CodeVerifier = "v", .ClientID = "c", .Authenticated = true};
  EXPECT_EQ(EncodeRecord(record),
            "Url=1:u\nState=2:st\nCodeVerifier=1:v\nClientID=1:c\nAuthenticated=1:1\nNonce=0:\n"
            "RequestedUser=0:\nRefused=0:\nSubject=0:\nIdentityUser=0:\nGroupsReported=1:0\n"
            "Groups=0:\nFlow=0:\nLifetimeSeconds=1:0\n");
  OidcRequest grouped;
  grouped.GroupsReported = true;
  grouped.Groups = {"vpn", "staff"};
  // The list is itself length-prefixed: "3:vpn" is 5 bytes and "5:staff" is 7, which gives the
  // outer length of 12.
  EXPECT_NE(EncodeRecord(grouped).find("\nGroupsReported=1:1\nGroups=12:3:vpn5:staff\n"),
            std::string::npos);
}

// Instances of different versions share a store: a field one does not know is skipped, and one
// the value lacks keeps its default.
TEST(RecordCodecTest, UnknownFieldsAreSkippedAndMissingOnesKeepTheirDefaults) {
  // The unknown value is the three bytes a, line feed, b. It has to be skipped by its length;
  // stopping at the first line feed would leave "b" to be read as a field.
  auto decoded = DecodeRecord("Future=3:a\nb\nState=2:st\nAuthenticated=1:1\n");
  ASSERT_TRUE(decoded) << decoded.error().message;
  OidcRequest expected;
  expected.State = "st";
  expected.Authenticated = true;
  EXPECT_EQ(*decoded, expected);
}

TEST(RecordCodecTest, MalformedValuesAreRefused) {
  struct Case {
    std::string encoded;
    std::string why;
  };
  // Each row breaks one rule. In the row "Groups=5:4:vpn" the outer length fits its five bytes,
  // but the item claims four bytes where three are left, so items are checked against the end of
  // the list.
  const std::vector<Case> cases = {
      {"Url", "no length"},
      {"Url=1u\n", "no colon"},
      {"Url=:u\n", "empty length"},
      {"Url=x:u\n", "length not a number"},
      {"Url=-1:u\n", "negative length"},
      {"Url=5:u\n", "value shorter than its length"},
      {"Url=1:uv\n", "no line feed after the value"},
      {"Url=1:u", "cut before the line feed"},
      {"Authenticated=1:2\n", "a flag neither 0 nor 1"},
      {"Authenticated=4:true\n", "a flag in words"},
      {"Url=99999999999999999999999:u\n", "length out of range"},
      {"Groups=3:vpn\n", "a list item without its length"},
      {"Groups=4::vpn\n", "a list item with an empty length"},
      {"Groups=5:4:vpn\n", "a list item shorter than its length"},
      {"Groups=6:x3:vpn\n", "a list item's length not a number"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeRecord(c.encoded);
    ASSERT_FALSE(decoded) << c.why;
    // Only the common prefix is compared; the reason in the table is there to label a failure.
    EXPECT_TRUE(decoded.error().message.starts_with("unreadable record: ")) << c.why;
  }
}

}  // namespace
}  // namespace quenlith::records
