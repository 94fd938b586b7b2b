#pragma once

// The two record stores a process test of the binary runs against, one parameter each.

#include <gtest/gtest.h>

#include <string>

namespace quenlith::e2e {

/// One store: the memory store, or a real redis-server the test starts.
struct StoreKind {
  std::string name;
  bool redis = false;
};

/// Both stores, for INSTANTIATE_TEST_SUITE_P.
inline auto BothStores() {
  return ::testing::Values(StoreKind{"Memory", false}, StoreKind{"Redis", true});
}

/// The store's name in test names.
inline std::string KindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param.name;
}

}  // namespace quenlith::e2e
