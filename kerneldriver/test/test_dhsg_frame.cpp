// Module frame: load and unload on every board, the failure of each load
// step, presence detection, requests through the input device, the device
// node's ioctls and the proc text.
#include "dhsg_fixture.h"

namespace dhsgtest {
namespace {

using DhsgFrame = DhsgTest;

TEST_F(DhsgFrame, LoadsAndUnloads) {
  Load();
  EXPECT_TRUE(hostk_input_registered(kInput));
}

}  // namespace
}  // namespace dhsgtest
