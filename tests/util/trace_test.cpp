/*
 * Checks that switched-off trace macros never evaluate their arguments, and that a thread's open
 * spans form a stack which follows object lifetime and can be hidden for a scope.
 */
#include "util/trace.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TraceOff, EventsAndSpansDoNotEvaluateTheirArguments) {
  ASSERT_FALSE(npu::trace::enabled());
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  // costly() bumps the counter each time it runs, so a final 0 covers both of these macros and the
  // span's field list.
  NPU_TRACE("npu_isa::register_set", "[register] r{}: 0x{:08X}", costly(), 0u);
  NPU_ERROR("npu_sim::capi", "{}", costly());
  {
    NPU_SPAN(span, npu::trace::Level::Debug, "run_pe", {"pe", costly()});
    EXPECT_TRUE(npu::trace::current_spans().empty());
  }
  EXPECT_EQ(evaluated, 0);
}

TEST(TraceSpans, IsolatedStackHidesAndRestoresTheThreadsSpans) {
  npu::trace::Span outer(npu::trace::Level::Debug, "run_pe", {{"pe", 2u}});
  ASSERT_EQ(npu::trace::current_spans().size(), 1u);
  EXPECT_EQ(npu::trace::current_spans()[0].name, "run_pe");
  EXPECT_EQ(std::get<std::uint64_t>(npu::trace::current_spans()[0].fields[0].second), 2u);
  {
    npu::trace::Span inner(npu::trace::Level::Trace, "", {{"dump_always", true}});
    EXPECT_EQ(npu::trace::current_spans().size(), 2u);
    {
      npu::trace::IsolatedSpanStack isolated;
      // Both outer spans are still alive but hidden, so the slice opened next makes the count 1,
      // not 3.
      EXPECT_TRUE(npu::trace::current_spans().empty());
      npu::trace::Span slice(npu::trace::Level::Trace, "pwrite", {{"slice_index", 3u}});
      EXPECT_EQ(npu::trace::current_spans().size(), 1u);
    }
    EXPECT_EQ(npu::trace::current_spans().size(), 2u);
  }
  EXPECT_EQ(npu::trace::current_spans().size(), 1u);
}

}  // namespace
