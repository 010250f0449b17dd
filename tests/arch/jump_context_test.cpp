/*
 * Checks that SaveJumpContext returns 0 at first and then, a second time, the value given to
 * ResumeJumpContext.
 */
#include <gtest/gtest.h>

#include "arch/jump_context.h"

namespace {

JumpContext g_context;
int g_depth_reached = 0;

__attribute__((noinline)) void Deep(int depth) {
  g_depth_reached = depth;
  // Six frames, depths 0 to 5, are live here, and the jump abandons them all.
  if (depth == 5) ResumeJumpContext(&g_context, 0x1234);
  if (depth < 5) Deep(depth + 1);
}

TEST(JumpContext, ResumeReturnsValueFromSave) {
  // Static storage keeps the count out of the registers that the jump restores.
  static int passes;
  passes = 0;
  volatile UINT64 preserved = 0xFEEDFACECAFEBEEFull;
  const UINTN r = SaveJumpContext(&g_context);
  ++passes;
  if (r == 0) {
    Deep(0);
    FAIL() << "Deep returned";
  }
  EXPECT_EQ(r, 0x1234u);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(g_depth_reached, 5);
  EXPECT_EQ(preserved, 0xFEEDFACECAFEBEEFull);
}

TEST(JumpContext, AllOnesValueAsImageExitUses) {
  const UINTN r = SaveJumpContext(&g_context);
  if (r == 0) ResumeJumpContext(&g_context, ~UINTN{0});
  EXPECT_EQ(r, ~UINTN{0});
}

}  // namespace
