// The thread count a graph runs on: decode-step graphs (products of a few columns) are held
// to the step threads, everything wider takes all.

#include "engine/core/runtime.h"

#include <ggml.h>
#include <gtest/gtest.h>

namespace {

TEST(GraphThreads, StepGraphsTakeFewerThreadsThanWideOnes) {
  struct Case {
    int columns;  // of the graph's widest product; 0: no product at all
    int n_threads, step_threads, want;
  };
  const Case cases[] = {
      {1, 12, 0, core_step_threads_most},
      {4, 12, 0, core_step_threads_most},
      {5, 12, 0, 12},
      {340, 12, 0, 12},
      {1, 2, 0, 2},  // never more than the caller asked for
      {1, 8, 6, 6},
      {1, 4, 6, 4},
      {0, 12, 0, core_step_threads_most},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "columns=" << k.columns << " n_threads=" << k.n_threads
                                    << " step_threads=" << k.step_threads);
    ggml_context* ctx = ggml_init({4 * 1024 * 1024, nullptr, true});
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, k.columns > 0 ? k.columns : 1);
    // a one-column product beside the wide one, so the widest decides
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 1)));
    ggml_build_forward_expand(gf, k.columns > 0 ? ggml_mul_mat(ctx, w, x) : ggml_scale(ctx, x, 2.0f));
    core_runtime rt;
    rt.n_threads = k.n_threads;
    rt.step_threads = k.step_threads;
    EXPECT_EQ(core_graph_threads(rt, gf), k.want);
    ggml_free(ctx);
  }
}

}  // namespace
