#include "platform/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quenlith::platform
