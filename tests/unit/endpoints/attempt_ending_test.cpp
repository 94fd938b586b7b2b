// The one apply step every flow ends its attempts through, over each flow's attempt and each
// way the store can take the change: the stored record, the log lines and the counts.
#include "endpoints/attempt_ending.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoints/callback_outcome.h"
#include "unit/endpoints/callback_fixture.h"

namespace quenlith::endpoints {
namespace {

// A store whose server cannot be reached: every operation fails as unavailable.
class DownStore final : public records::Store {
 public:
  void SaveRecord(const records::OidcRequest& /*request*/, SaveDone done) override {
    done(records::Unavailable());
  }
  void RetrieveRecord(std::string_view /*key*/, RetrieveDone done) override {
    done(records::Unavailable());
  }
  void UpdateRecord(std::string_view /*key*/, records::RecordChangeFn /*change*/,
                    UpdateDone done) override {
    done(records::Unavailable());
  }
  void RemoveRecord(std::string_view /*key*/, RemoveDone done) override {
    done(records::Unavailable());
  }
  bool CompletesInline() const override { return true; }
};

enum class Flow { kBrowser, kDevice };
enum class Store { kHolding, kFull, kDown };

records::OidcRequest Attempt(Flow flow) {
  if (flow == Flow::kBrowser) {
    return records::NewOidcRequest("https://idp/site1/authorize?state=s1", "s1", "verifier", "app");
  }
  return {.Url = "https://idp/site1/device",
          .State = "d1",
          .CodeVerifier = {},
          .ClientID = "app",
          .Flow = "device",
          .LifetimeSeconds = 610};
}

// The refusal each flow makes of its own.
AttemptEnding Refusal(Flow flow, const records::OidcRequest& attempt) {
  return flow == Flow::kBrowser ? DecideEnding(Judgement{.kind = Judgement::Kind::kNotAllowed,
                                                         .reason = "not in a required group"},
                                               attempt)
                                : Refused(attempt, "code expired", metrics::Refusal::kCodeExpired);
}

TEST(AttemptEndingTest, EveryFlowEndsItsAttemptsAlike) {
  const struct {
    const char* name;
    bool accepted;
    Store store;
    EndingStored want;
    std::vector<std::string> log_tail;  // after the ending's own lines
    std::vector<std::string> counts;
    bool stored;  // the record afterwards: ended (true) or as it was / gone (false)
  } cases[] = {
      {"accepted", true, Store::kHolding, EndingStored::kStored, {}, {"authenticated"}, true},
      {"refused", false, Store::kHolding, EndingStored::kStored, {}, {"refused"}, true},
      // The record went, and another took the last place.
      {"accepted, store full",
       true,
       Store::kFull,
       EndingStored::kNotSaved,
       {"Error saving record: maximum number of records reached. Increase the maximum or "
        "decrease cleanupInterval"},
       {"store full"},
       false},
      {"refused, record gone",
       false,
       Store::kFull,
       EndingStored::kUnchanged,
       {"UUID {} not found in cache"},
       {"refused"},
       false},
      {"accepted, store down",
       true,
       Store::kDown,
       EndingStored::kNotSaved,
       {"Error saving record: record store unavailable"},
       {},
       false},
      {"refused, store down",
       false,
       Store::kDown,
       EndingStored::kNotSaved,
       {"Error saving record: record store unavailable"},
       {"refused"},
       false},
  };
  for (const Flow flow : {Flow::kBrowser, Flow::kDevice}) {
    for (const auto& c : cases) {
      const std::string label =
          std::string(flow == Flow::kBrowser ? "browser, " : "device, ") + c.name;
      support::CapturedLog log;
      logging::SetProcessLoggerOutput(&log, logging::Layout::kEarly);
      RecordingObserver observer;
      const records::OidcRequest attempt = Attempt(flow);
      auto memory = records::OpenDB(60, 0, 1);
      DownStore down;
      records::Store& store =
          c.store == Store::kDown ? down : static_cast<records::Store&>(*memory);
      if (c.store == Store::kHolding) {
        ASSERT_TRUE(memory->SaveRecord(attempt)) << label;
      }
      if (c.store == Store::kFull) {
        ASSERT_TRUE(memory->SaveRecord(records::NewOidcRequest("u", "other", "v", "app")));
      }
      AttemptEnding ending =
          c.accepted ? DecideEnding(Judgement{.kind = Judgement::Kind::kAccepted}, attempt)
                     : Refusal(flow, attempt);
      std::vector<std::string> want_log;
      for (const std::string& line : ending.log_lines) want_log.push_back(line + "\n");
      for (std::string line : c.log_tail) {
        if (const auto at = line.find("{}"); at != std::string::npos) {
          line.replace(at, 2, attempt.State);
        }
        want_log.push_back(line + "\n");
      }
      std::optional<EndingStored> stored;
      ApplyEnding(store, observer, attempt.State, std::move(ending),
                  [&stored](EndingStored result) { stored = result; });
      logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly);

      EXPECT_EQ(stored, c.want) << label;
      EXPECT_EQ(log.Messages(), want_log) << label;
      std::vector<std::string> counts = observer.reports;
      for (std::string& count : counts) {
        if (count.starts_with("refused ")) count = "refused";
      }
      EXPECT_EQ(counts, c.counts) << label;
      if (c.store == Store::kDown) continue;
      auto record = memory->RetrieveRecord(attempt.State);
      ASSERT_EQ(record.has_value(), c.stored) << label;
      if (!c.stored) continue;
      EXPECT_EQ(record->Authenticated, c.accepted) << label;
      EXPECT_EQ(record->Refused.empty(), c.accepted) << label;
      EXPECT_EQ(record->Flow, attempt.Flow) << label;
      // An ended attempt lives the store's own lifetime from its end, whatever it had before.
      EXPECT_EQ(record->LifetimeSeconds, 0) << label;
    }
  }
}

}  // namespace
}  // namespace quenlith::endpoints
