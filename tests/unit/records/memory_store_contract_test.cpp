// The record store contract on the memory store.
#include <memory>

#include "records/memory_store.h"
#include "support/store_contract.h"

namespace quenlith::records::contract {
namespace {

// No clean-up thread: nothing in the contract waits for a pass.
constexpr std::int64_t kNoCleanup = 0;

// Each store keeps its records to itself.
class MemoryStorage final : public Storage {
 public:
  std::unique_ptr<Store> Open(std::int64_t lifetime_seconds, std::int64_t max_records) override {
    return OpenDB(lifetime_seconds, kNoCleanup, max_records);
  }
  std::size_t Held(Store& store) override { return store.LocalCount().value_or(0); }
  bool Empty(Store& store) override { return Held(store) == 0; }
};

INSTANTIATE_TEST_SUITE_P(Memory, StoreContract,
                         ::testing::Values(StoreKind{"Memory",
                                                     []() -> Result<std::unique_ptr<Storage>> {
                                                       return std::make_unique<MemoryStorage>();
                                                     }}),
                         KindName);

}  // namespace
}  // namespace quenlith::records::contract
