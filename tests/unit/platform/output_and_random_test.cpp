#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include "platform/crypto.h"
#include "platform/output.h"

namespace quenlith::platform {
namespace {

TEST(IsNullDeviceTest, OnlyTheNullDevice) {
  const int null_device = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_device, 0);
  EXPECT_TRUE(IsNullDevice(null_device));
  ::close(null_device);

  const int zero_device = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero_device, 0);
  EXPECT_FALSE(IsNullDevice(zero_device)) << "another character device";
  ::close(zero_device);

  char path[] = "/tmp/quenlith-output-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(IsNullDevice(file));
  ::close(file);
  ::unlink(path);
}

// Small draws come from a per-thread reserve: across many refills, no draw may repeat.
TEST(FillRandomTest, DrawsNeverRepeatAcrossRefills) {
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> bytes(i % 2 == 0 ? 21 : 32);
    ASSERT_TRUE(FillRandom(bytes));
    EXPECT_TRUE(seen.insert(bytes).second) << "draw " << i;
  }
  std::vector<std::uint8_t> large(4096);
  ASSERT_TRUE(FillRandom(large));
  EXPECT_NE(std::set<std::uint8_t>(large.begin(), large.end()).size(), 1u);
}

}  // namespace
}  // namespace quenlith::platform
