// The functions every request passes through: query parsing, the JSON answer, the request line,
// the process logger and the record store under contention.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/json_writer.h"
#include "http/query_parser.h"
#include "logging/process_logger.h"
#include "logging/request_line.h"
#include "records/memory_store.h"
#include "records/oidc_request.h"

namespace quenlith {
namespace {

constexpr std::string_view kCallbackQuery =
    "code=SplxlOBeZQQYbYS6WxSbIA&state=vN3x0GZ7oWm3Z1q9bX4kPq2sTtUu&host=https%3A%2F%2Fradius."
    "example.org%3A8099";
constexpr std::string_view kStatusQuery = "uuid=vN3x0GZ7oWm3Z1q9bX4kPq2sTtUu";
constexpr std::string_view kAuthorizationUrl =
    "https://login.example.org/site1/Tarvesk.aspx?client_id=radius&code_challenge="
    "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&redirect_uri="
    "https%3A%2F%2Fradius.example.org%3A8099%2Fcallback&response_type=code&scope=openid&state=";
constexpr std::int64_t kStoreCapacity = 1'000'000;
constexpr std::int64_t kPreloadedRecords = 10'000;

// Swallows lines, so the logger's own cost is measured, not the terminal's.
class NullSink final : public logging::LineSink {
 public:
  void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

// A state of the usual 28 characters, different for each `n`.
std::string StateFor(std::int64_t n) {
  std::string state = "vN3x0GZ7oWm3Z1q9bX4k" + std::to_string(n);
  state.resize(28, 'x');
  return state;
}

records::OidcRequest RecordFor(std::int64_t n) {
  const std::string state = StateFor(n);
  return records::NewOidcRequest(std::string(kAuthorizationUrl) + state, state,
                                 "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "radius");
}

void BM_ParseQueryStatus(benchmark::State& state) {
  for (auto _ : state) {
    const http::QueryValues values = http::ParseQuery(kStatusQuery);
    benchmark::DoNotOptimize(values.First("uuid"));
  }
}
BENCHMARK(BM_ParseQueryStatus);

void BM_ParseQueryCallback(benchmark::State& state) {
  for (auto _ : state) {
    const http::QueryValues values = http::ParseQuery(kCallbackQuery);
    benchmark::DoNotOptimize(values.First("state"));
    benchmark::DoNotOptimize(values.First("code"));
  }
}
BENCHMARK(BM_ParseQueryCallback);

void BM_JsonStatusAnswer(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(http::WriteJson({{"authenticated", false}}));
  }
}
BENCHMARK(BM_JsonStatusAnswer);

void BM_JsonLoginAnswer(benchmark::State& state) {
  const std::string key = StateFor(1);
  const std::string link = "https://radius.example.org:8099/oidc?uuid=" + key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(http::WriteJson({{"uuid", key}, {"url", link}}));
  }
}
BENCHMARK(BM_JsonLoginAnswer);

void BM_RequestLine(benchmark::State& state) {
  std::tm when{};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 16;
  const logging::RequestLineFields fields{
      .finish_time = when,
      .status = 200,
      .latency = std::chrono::nanoseconds(12'345),
      .client_address = "127.0.0.1",
      .method = "GET",
      .path = "/checkStatus",
      .errors = {},
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(logging::FormatRequestLine(fields));
  }
}
BENCHMARK(BM_RequestLine);

// The miss path of /checkStatus writes two lines like these; threads contend for the logger.
void BM_ProcessLoggerLine(benchmark::State& state) {
  static NullSink sink;
  if (state.thread_index() == 0) {
    logging::SetProcessLoggerOutput(&sink, logging::Layout::kFull);
  }
  const std::string key = StateFor(state.thread_index());
  for (auto _ : state) {
    logging::Print("UUID {} not found in cache", key);
  }
  if (state.thread_index() == 0) {
    logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly);
  }
}
BENCHMARK(BM_ProcessLoggerLine)->Threads(1)->Threads(2)->Threads(4);

// One store shared by every thread of a run; made by the first thread in Setup.
std::unique_ptr<records::RecordStore>& SharedStore() {
  static std::unique_ptr<records::RecordStore> store;
  return store;
}

void MakeStore(const benchmark::State& /*state*/) {
  SharedStore() = records::OpenDB(/*memory_timeout_seconds=*/3600, /*cleanup_interval_seconds=*/0,
                                  kStoreCapacity);
  for (std::int64_t n = 0; n < kPreloadedRecords; ++n) {
    (void)SharedStore()->SaveRecord(RecordFor(n));
  }
}

void DropStore(const benchmark::State& /*state*/) { SharedStore().reset(); }

// /checkStatus and /oidc: lookups of live records, all threads at once.
void BM_RetrieveRecord(benchmark::State& state) {
  records::RecordStore& store = *SharedStore();
  std::vector<std::string> keys;
  for (std::int64_t n = 0; n < kPreloadedRecords; n += 97) {
    keys.push_back(StateFor(n));
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.RetrieveRecord(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_RetrieveRecord)
    ->Setup(MakeStore)
    ->Teardown(DropStore)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4);

// /requestOIDC and /callback beside the lookups: one saver per three readers.
void BM_SaveAndRetrieve(benchmark::State& state) {
  constexpr std::int64_t kSavedKeys = 4096;
  records::RecordStore& store = *SharedStore();
  const bool saver = state.thread_index() % 4 == 0;
  // Saves cycle through new keys: the first pass inserts, later ones replace.
  std::vector<records::OidcRequest> records;
  std::vector<std::string> keys;
  if (saver) {
    for (std::int64_t n = 0; n < kSavedKeys; ++n) {
      records.push_back(RecordFor(kPreloadedRecords + state.thread_index() * kSavedKeys + n));
    }
  } else {
    for (std::int64_t n = 0; n < kPreloadedRecords; n += 97) {
      keys.push_back(StateFor(n));
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (saver) {
      benchmark::DoNotOptimize(store.SaveRecord(records[i++ % records.size()]));
    } else {
      benchmark::DoNotOptimize(store.RetrieveRecord(keys[i++ % keys.size()]));
    }
  }
}
BENCHMARK(BM_SaveAndRetrieve)->Setup(MakeStore)->Teardown(DropStore)->Threads(4);

}  // namespace
}  // namespace quenlith

BENCHMARK_MAIN();
