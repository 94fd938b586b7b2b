/*
 * Checks how a sign-in attempt is built, validated, printed for the log and reduced to the base
 * address of its provider. NewOidcRequest supplies most of the inputs; designated initialisers are
 * used where a case needs the device flow. The tests share no state, and the table-driven ones
 * print the failing input, so a new case needs only a new row.
 */
#include "records/oidc_request.h"

#include <gtest/gtest.h>

namespace quenlith::records {
namespace {

TEST(NewOidcRequestTest, FillsTheFieldsPending) {
  const OidcRequest request = NewOidcRequest("https://idp/s/Tarvesk.aspx?x", "st", "ver", "app");
  EXPECT_EQ(request.Url, "https://idp/s/Tarvesk.aspx?x");
  EXPECT_EQ(request.State, "st");
  EXPECT_EQ(request.CodeVerifier, "ver");
  EXPECT_EQ(request.ClientID, "app");
  EXPECT_FALSE(request.Authenticated);
}

// The client ID may be empty, but the URL and state may not. An empty verifier is accepted only
// with the device flow, which still needs the other two.
TEST(ValidOidcRequestTest, NeedsUrlStateAndVerifier) {
  const struct {
    OidcRequest request;
    bool want;
  } cases[] = {
      {NewOidcRequest("u", "s", "v", "c"), true},
      {NewOidcRequest("u", "s", "v", ""), true},
      {NewOidcRequest("", "s", "v", "c"), false},
      {NewOidcRequest("u", "", "v", "c"), false},
      {NewOidcRequest("u", "s", "", "c"), false},
      {OidcRequest{}, false},
      // A device attempt redeems no code, so it keeps no verifier.
      {OidcRequest{.Url = "u", .State = "s", .CodeVerifier = "", .ClientID = "c", .Flow = "device"},
       true},
      {OidcRequest{.Url = "", .State = "s", .CodeVerifier = "", .ClientID = "c", .Flow = "device"},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validOidcRequest(c.request), c.want) << FormatRecord(c.request);
  }
}

// The verifier is a secret and must not reach a log line. Empty fields keep their label with
// nothing after the colon.
TEST(FormatRecordTest, ShowsAllButTheVerifier) {
  EXPECT_EQ(FormatRecord(NewOidcRequest("", "abc", "secret-verifier", "x")),
            "{Url: State:abc ClientID:x Authenticated:false}");
  OidcRequest done = NewOidcRequest("https://idp/p?a=b", "s", "secret-verifier", "");
  done.Authenticated = true;
  EXPECT_EQ(FormatRecord(done), "{Url:https://idp/p?a=b State:s ClientID: Authenticated:true}");
  // The log line stays as it was whatever identity verification keeps with the attempt.
  done.Nonce = "n";
  done.RequestedUser = "alice";
  done.Subject = "sub";
  done.IdentityUser = "alice";
  done.Refused = "why";
  EXPECT_EQ(FormatRecord(done), "{Url:https://idp/p?a=b State:s ClientID: Authenticated:true}");
}

// The scheme is lower-cased while the host keeps its case and port; user info, query and fragment
// are dropped, and the segment is percent-decoded. A lone slash stays, but a missing path adds
// none. Text without scheme or host still parses, which leaves the bare separator, as in "://".
TEST(GetBaseURITest, SchemeHostAndFirstPathSegment) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://idp.example.com/site1/Tarvesk.aspx?client_id=x&state=y",
       "https://idp.example.com/site1"},
      {"https://idp.example.com/site1/deeper/Tarvesk.aspx", "https://idp.example.com/site1"},
      {"https://idp.example.com/Tarvesk.aspx?state=y", "https://idp.example.com/Tarvesk.aspx"},
      {"https://idp.example.com/", "https://idp.example.com/"},
      {"https://idp.example.com", "https://idp.example.com"},
      {"https://idp.example.com?state=y", "https://idp.example.com"},
      {"HTTPS://Idp.Example.com:8443/s/p", "https://Idp.Example.com:8443/s"},
      {"https://user:pw@idp.example.com/s/p#frag", "https://idp.example.com/s"},
      {"https://idp.example.com/my%20site/p", "https://idp.example.com/my site"},
      {"?client_id=x&state=y", "://"},
      {"/site1/Tarvesk.aspx", ":///site1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBaseURI(NewOidcRequest(c.url, "s", "v", "c")), c.want) << "url: " << c.url;
  }
}

// A bad percent escape, a control character, a missing scheme and a space in the host each make
// parsing fail. The caller gets empty text, not an error, and must allow for it.
TEST(GetBaseURITest, UnparsableUrlGivesEmptyText) {
  for (const char* url : {"http://idp/%zz", "http://idp\n/", "://idp", "http://id p/s"}) {
    EXPECT_EQ(GetBaseURI(NewOidcRequest(url, "s", "v", "c")), "") << "url: " << url;
  }
}

}  // namespace
}  // namespace quenlith::records
