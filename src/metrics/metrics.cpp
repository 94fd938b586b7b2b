/*
 * Counts requests, logins, token exchanges and connections in relaxed atomics, and renders them as
 * Prometheus text on demand. Per-request counts are spread over shards, one picked per thread, and
 * are added up when Exposition runs; the other counts are single atomics. Recording therefore
 * takes no lock, and a scrape made under load is not an exact snapshot across counters.
 * SetRecordsHeld assigns without synchronisation, so it belongs before the first scrape, as
 * start-up does it.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quenlith::metrics {

namespace {

// Upper bounds of the duration buckets, in seconds: from a fast local answer to the token
// exchange's 10 s limit.
constexpr std::array<double, 15> kBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
constexpr std::size_t kBuckets = kBounds.size() + 1;  // the last one is +Inf
constexpr std::size_t kStatusClasses = 5;             // 1xx to 5xx
// Enough shards that the I/O threads of a large machine seldom share one.
constexpr std::size_t kShards = 16;
constexpr std::string_view kOtherRoute = "other";

// Indexed by the numeric value of TokenOutcome, so the order here must follow the enumerators.
constexpr std::array<std::string_view, kTokenOutcomes> kOutcomeLabels = {
    "accepted", "rejected", "build_failure", "time_limit", "send_failure", "read_failure"};

// Finds the first bound not below the duration, which makes bounds inclusive, as `le` demands. 3
// ms gives index 5 (bound 0.005), and so does exactly 5 ms; 12 s is past the last bound and gives
// 15, the +Inf bucket. Zero and negative durations give 0.
std::size_t BucketIndex(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  return static_cast<std::size_t>(std::lower_bound(kBounds.begin(), kBounds.end(), seconds) -
                                  kBounds.begin());
}

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '\\' || c == '"') escaped += '\\';
    // A raw line feed would end the sample line in the middle of the label.
    escaped += c == '\n' ? std::string_view("\\n") : std::string_view(&c, 1);
  }
  return escaped;
}

// Every refusal, in the order of their labels: the order in which scrapes list them.
std::array<Refusal, kRefusals> RefusalsByLabel() {
  std::array<Refusal, kRefusals> refusals{};
  // Relies on the enumerators running from 0 to kRefusals - 1 without gaps, as does the indexing
  // of `refusals_`.
  for (std::size_t i = 0; i < kRefusals; ++i) refusals[i] = static_cast<Refusal>(i);
  std::ranges::sort(refusals,
                    [](Refusal a, Refusal b) { return RefusalLabel(a) < RefusalLabel(b); });
  return refusals;
}

// The help text is written as it stands, without escaping, so callers must pass text free of line
// feeds and backslashes.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// One thread's share of the per-request counts, on cache lines of its own.
struct alignas(64) Metrics::Shard {
  // Sizes are final here: atomics can be neither copied nor moved, so these vectors cannot grow
  // later. The counters start at zero.
  explicit Shard(std::size_t routes)
      : requests(routes * kStatusClasses), buckets(routes * kBuckets), sum_ns(routes) {}
  std::vector<std::atomic<std::uint64_t>> requests;  // [route][status class]
  std::vector<std::atomic<std::uint64_t>> buckets;   // [route][bucket], not cumulative
  std::vector<std::atomic<std::uint64_t>> sum_ns;    // [route]
};

// Token exchange durations, in one instance shared by all threads. The buckets are not cumulative
// here either; AppendHistogram adds them up.
struct Metrics::Histogram {
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  std::atomic<std::uint64_t> sum_ns{0};
};

namespace {

// Cumulative bucket counts, sum and count in the exposition's form, for one label set.
void AppendHistogram(std::string& out, std::string_view name, std::string_view labels,
                     const std::array<std::uint64_t, kBuckets>& buckets, std::uint64_t sum_ns) {
  const std::string_view comma = labels.empty() ? "" : ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // Each bucket line also includes all shorter durations: stored counts 2, 0, 1 are written as
    // 2, 2, 3.
    cumulative += buckets[i];
    const std::string bound = i < kBounds.size() ? fmt::format("{}", kBounds[i]) : "+Inf";
    // The labels go before `le`, with a comma only if there are any: `{route="/oidc",le="0.005"}`
    // or just `{le="0.005"}`.
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, comma,
                   bound, cumulative);
  }
  // Without labels the braces are dropped altogether from the sum and count lines.
  const std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
  // After the loop `cumulative` is the +Inf bucket's value, so the count agrees with it by
  // construction. The sum turns from nanoseconds into seconds: 1500000000 becomes 1.5.
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces,
                 static_cast<double>(sum_ns) / 1e9, name, braces, cumulative);
}

}  // namespace

Metrics::Metrics(std::vector<std::string> routes)
    : routes_(std::move(routes)), token_durations_(std::make_unique<Histogram>()) {
  // Must come before the shards are made, which need a slot for it, and must stay last, where
  // RouteIndex expects it. The five paths of RoutePaths thus give 6 routes: 30 request counters
  // and 96 buckets per shard.
  routes_.emplace_back(kOtherRoute);
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_.push_back(std::make_unique<Shard>(routes_.size()));
  }
}

// Defined here because destroying the shards and the histogram needs their complete types.
Metrics::~Metrics() = default;

// A thread gets its shard number at its first call and keeps it; numbers are dealt in turn, so the
// 17th thread shares shard 0 with the first. Sharing costs speed, not correctness, since the
// counters are atomic.
Metrics::Shard& Metrics::ThisThreadShard() {
  static std::atomic<std::size_t> next_thread{0};
  thread_local const std::size_t index =
      next_thread.fetch_add(1, std::memory_order_relaxed) % kShards;
  return *shards_[index];
}

// Matches whole paths exactly, so "/alive/" falls under "other". Mapping unknown paths to one
// index keeps requests for arbitrary paths from adding new series or reaching beyond the shard's
// vectors.
std::size_t Metrics::RouteIndex(std::string_view path) const {
  const std::size_t known = routes_.size() - 1;
  for (std::size_t i = 0; i < known; ++i) {
    if (routes_[i] == path) return i;
  }
  return known;
}

// Relaxed order is enough here and below, as no other data is published through these counters.
// The gauge stays right as long as each close is matched by one earlier open.
void Metrics::ConnectionOpened() { open_connections_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::ConnectionClosed() { open_connections_.fetch_sub(1, std::memory_order_relaxed); }

void Metrics::RequestDone(std::string_view path, int status, std::chrono::nanoseconds duration) {
  Shard& shard = ThisThreadShard();
  const std::size_t route = RouteIndex(path);
  // Status 404 gives class index 3. The clamp keeps odd values inside the row: 0 counts as 1xx and
  // 700 as 5xx.
  const std::size_t status_class =
      static_cast<std::size_t>(std::clamp(status / 100, 1, static_cast<int>(kStatusClasses))) - 1;
  // Rows of five classes lie end to end: route 2 with a 404 is at 2 * 5 + 3 = 13.
  shard.requests[route * kStatusClasses + status_class].fetch_add(1, std::memory_order_relaxed);
  shard.buckets[route * kBuckets + BucketIndex(duration)].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds zero; converted to unsigned it would become a huge number and spoil
  // the sum.
  shard.sum_ns[route].fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)),
      std::memory_order_relaxed);
}

void Metrics::LoginStarted() { logins_started_.fetch_add(1, std::memory_order_relaxed); }
void Metrics::LoginAuthenticated() {
  logins_authenticated_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::LoginRefused(Refusal refusal) {
  refusals_[static_cast<std::size_t>(refusal)].fetch_add(1, std::memory_order_relaxed);
}

// Failed exchanges enter the duration histogram too, so its count matches the outcomes added
// together once no update is under way.
void Metrics::TokenExchangeDone(TokenOutcome outcome, std::chrono::nanoseconds duration) {
  token_outcomes_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  token_durations_->buckets[BucketIndex(duration)].fetch_add(1, std::memory_order_relaxed);
  token_durations_->sum_ns.fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)),
      std::memory_order_relaxed);
}

void Metrics::StoreCapacityRefusal() { capacity_refusals_.fetch_add(1, std::memory_order_relaxed); }

void Metrics::SetRecordsHeld(std::function<std::int64_t()> records_held) {
  records_held_ = std::move(records_held);
}

// Reads without resetting, so counters keep rising from one scrape to the next, as Prometheus
// expects. The samples of a metric must directly follow its own header lines.
std::string Metrics::Exposition() const {
  std::string out;
  auto append = [&out](std::string_view name, std::string_view type, std::string_view help,
                       auto value) {
    Header(out, name, type, help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  };
  append("quenlith_login_attempts_started_total", "counter",
         "Login attempts started: links handed out by /requestOIDC.",
         logins_started_.load(std::memory_order_relaxed));
  append("quenlith_login_attempts_authenticated_total", "counter",
         "Login attempts marked authenticated after an accepted token exchange.",
         logins_authenticated_.load(std::memory_order_relaxed));

  Header(out, "quenlith_login_attempts_refused_total", "counter",
         "Login attempts refused after the token exchange, by reason.");
  // A reason appears with its first refusal, the reasons in the order of their labels.
  static const std::array<Refusal, kRefusals> kByLabel = RefusalsByLabel();
  for (const Refusal refusal : kByLabel) {
    const std::uint64_t count =
        refusals_[static_cast<std::size_t>(refusal)].load(std::memory_order_relaxed);
    // The header lines above are written even when no reason has a count yet.
    if (count == 0) continue;
    fmt::format_to(std::back_inserter(out),
                   "quenlith_login_attempts_refused_total{{reason=\"{}\"}} {}\n",
                   RefusalLabel(refusal), count);
  }

  Header(out, "quenlith_token_exchanges_total", "counter",
         "Token exchanges with the identity provider, by outcome.");
  // Unlike the refusal reasons, outcomes are listed at zero too, so their series exist before the
  // first exchange.
  for (std::size_t i = 0; i < kOutcomeLabels.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "quenlith_token_exchanges_total{{outcome=\"{}\"}} {}\n",
                   kOutcomeLabels[i], token_outcomes_[i].load(std::memory_order_relaxed));
  }
  Header(out, "quenlith_token_exchange_duration_seconds", "histogram",
         "Time from sending a token request to its outcome.");
  std::array<std::uint64_t, kBuckets> token_buckets{};
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // Copied first, so that the bucket lines and the count come from a single reading. The sum is
    // loaded separately and may differ by exchanges that finish meanwhile.
    token_buckets[i] = token_durations_->buckets[i].load(std::memory_order_relaxed);
  }
  AppendHistogram(out, "quenlith_token_exchange_duration_seconds", "", token_buckets,
                  token_durations_->sum_ns.load(std::memory_order_relaxed));

  append("quenlith_store_capacity_refusals_total", "counter",
         "Login records refused because the store held its maximum.",
         capacity_refusals_.load(std::memory_order_relaxed));
  // A store shared by several instances cannot be counted without a call to its server.
  if (records_held_) {
    // The callback runs on the thread that renders the text, at each scrape, so it must tolerate
    // concurrent store use, and whatever it refers to must still be alive.
    append("quenlith_records_held", "gauge",
           "Login records held by the store, expired ones not yet removed included.",
           records_held_());
  }
  append("quenlith_open_connections", "gauge", "Open connections to the service's port.",
         open_connections_.load(std::memory_order_relaxed));

  // Per-request counts: the shards summed.
  const std::size_t routes = routes_.size();
  std::vector<std::uint64_t> requests(routes * kStatusClasses);
  std::vector<std::array<std::uint64_t, kBuckets>> buckets(routes);
  std::vector<std::uint64_t> sums(routes);
  // Threads keep counting during this loop, so a request may show in one total and not yet in
  // another; the next scrape picks up what was missed.
  for (const auto& shard : shards_) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      requests[i] += shard->requests[i].load(std::memory_order_relaxed);
    }
    for (std::size_t route = 0; route < routes; ++route) {
      for (std::size_t b = 0; b < kBuckets; ++b) {
        // Turns the flat layout into one row per route: route 1, bucket 5 is read from 1 * 16 + 5
        // = 21.
        buckets[route][b] += shard->buckets[route * kBuckets + b].load(std::memory_order_relaxed);
      }
      sums[route] += shard->sum_ns[route].load(std::memory_order_relaxed);
    }
  }
  Header(out, "quenlith_http_requests_total", "counter",
         "Answered requests, by route (\"other\" for any other path) and status class.");
  for (std::size_t route = 0; route < routes; ++route) {
    for (std::size_t c = 0; c < kStatusClasses; ++c) {
      // Index 3 is written as "4xx". All route and class pairs appear, zeros included.
      fmt::format_to(std::back_inserter(out),
                     "quenlith_http_requests_total{{route=\"{}\",code=\"{}xx\"}} {}\n",
                     LabelValue(routes_[route]), c + 1, requests[route * kStatusClasses + c]);
    }
  }
  Header(out, "quenlith_http_request_duration_seconds", "histogram",
         "Time from a request's arrival to its answer, by route.");
  for (std::size_t route = 0; route < routes; ++route) {
    // The route label is escaped before it goes in, as AppendHistogram writes the label set
    // unchanged.
    AppendHistogram(out, "quenlith_http_request_duration_seconds",
                    fmt::format("route=\"{}\"", LabelValue(routes_[route])), buckets[route],
                    sums[route]);
  }
  return out;
}

}  // namespace quenlith::metrics
