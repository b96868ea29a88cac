// The fetched dependencies link and work: ggml's CPU backend computes, and the
// ONNX Runtime library serves the API version the code asks for.

#include <gtest/gtest.h>

#include <ggml-cpu.h>
#include <ggml.h>
#include <onnxruntime_c_api.h>

TEST(Dependencies, GgmlMatrixProduct) {
  ggml_init_params params{16 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  // a: 2 rows of 3, b: 1 row of 3; mul_mat(a, b) gives a.b per row of a.
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 1);
  const float av[] = {1, 2, 3, 4, 5, 6};
  const float bv[] = {1, 0, -1};
  std::copy(av, av + 6, static_cast<float*>(a->data));
  std::copy(bv, bv + 3, static_cast<float*>(b->data));
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, c);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
  const float* cv = static_cast<const float*>(c->data);
  EXPECT_FLOAT_EQ(cv[0], -2.0f);
  EXPECT_FLOAT_EQ(cv[1], -2.0f);
  ggml_free(ctx);
}

TEST(Dependencies, OnnxRuntimeServesApi24) {
  const OrtApi* api = OrtGetApiBase()->GetApi(24);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quorle-test", &env);
  ASSERT_EQ(st, nullptr);
  api->ReleaseEnv(env);
}
