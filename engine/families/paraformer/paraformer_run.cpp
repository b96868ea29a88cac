// paraformer's run: features with CMVN, the encoder graph, the CIF predictor on the host,
// the decoder graph, and the pieces joined into text. Every stage writes its line to
// standard error on every call, so a run on a user's file can be followed stage by stage.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/conformer.h"
#include "engine/core/sonus_log.h"
#include "engine/families/paraformer/paraformer_impl.h"

namespace {

constexpr float kEps = 1e-5f;

// The head width divides without remainder because loading refused other pairs: 512 / 4 = 128.
sanm_block_config block_config(const paraformer_context* c) {
  sanm_block_config bc;
  bc.d_model = static_cast<int>(c->hp.d_model);
  bc.n_heads = static_cast<int>(c->hp.n_heads);
  bc.head_dim = bc.d_model / bc.n_heads;
  bc.kernel = static_cast<int>(c->hp.sanm_kernel);
  bc.eps = kEps;
  bc.flash_attn = c->flash_attn;
  return bc;
}

// norm, product, ReLU, norm, product: the first half of a decoder block and the post block.
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, const paraformer_dec_block& w) {
  ggml_tensor* t = ggml_norm_affine(ctx, x, w.norm1_w, w.norm1_b, kEps);
  t = ggml_relu(ctx, core_linear(ctx, t, w.ffn1_w, w.ffn1_b));
  t = ggml_norm_affine(ctx, t, w.ffn_norm_w, w.ffn_norm_b, kEps);
  return ggml_mul_mat(ctx, w.ffn2_w, t);
}

// Bytes of multi-byte UTF-8 characters fall outside both ranges, so no space is put beside them
// when pieces are joined.
bool ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

}  // namespace

std::vector<float> paraformer_compute_features(const paraformer_context* c, const float* pcm, int n_samples, int* T_lfr,
                                               int* D_lfr) {
  std::vector<float> rows = sanm_compute_features(c->hp.front, pcm, n_samples, T_lfr, D_lfr);
  // Without both CMVN vectors the rows are returned unscaled, and with no rows there is nothing to
  // scale.
  if (*T_lfr < 1 || c->cmvn_shift == nullptr || c->cmvn_scale == nullptr) return rows;
  const auto D = static_cast<size_t>(*D_lfr);
  sonus_log(GGML_LOG_LEVEL_INFO, "paraformer: CMVN shift nbytes=%zu, D_lfr=%d, expect=%zu\n",
            ggml_nbytes(c->cmvn_shift), *D_lfr, D * sizeof(float));
  std::vector<float> shift(D), scale(D);
  // Reads D values from each vector; loading has checked that they are f32 and hold at least
  // n_mels × lfr_m.
  ggml_backend_tensor_get(c->cmvn_shift, shift.data(), 0, D * sizeof(float));
  ggml_backend_tensor_get(c->cmvn_scale, scale.data(), 0, D * sizeof(float));
  sanm_apply_cmvn(rows, *D_lfr, shift.data(), scale.data());
  return rows;
}

std::vector<float> paraformer_encode(paraformer_context* c, const std::vector<float>& features, int T) {
  // T must be above zero and divide the number of values; paraformer_transcribe skips this stage
  // when there are no rows.
  const int D = static_cast<int>(features.size() / static_cast<size_t>(T));
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_tensor* in = core_graph_in(g.ctx, GGML_TYPE_F32, "features", D, T);
  ggml_tensor* x = sanm_plain_stack_build(g.ctx, in, c->enc0, c->enc, block_config(c));
  core_graph_out(g.gf, ggml_norm_affine(g.ctx, x, c->enc_norm_w, c->enc_norm_b, kEps), "encoder_output");
  const size_t bytes = features.size() * sizeof(float);
  sonus_log(GGML_LOG_LEVEL_INFO, "paraformer: encoder input OK: T_lfr=%d, D_lfr=%d, bytes=%zu\n", T, D, bytes);
  sonus_log(GGML_LOG_LEVEL_INFO, "paraformer: running encoder graph...\n");
  // Takes the address of the caller's values, so features must stay alive through this call.
  if (!core_runtime_compute(c->rt, g.gf, {{"features", features.data(), bytes}}, "encoder")) return {};
  sonus_log(GGML_LOG_LEVEL_INFO, "paraformer: encoder done\n");
  const ggml_tensor* out = ggml_graph_get_tensor(g.gf, "encoder_output");
  // One frame out for each frame in: d_model = 512 and T = 100 give 51200 floats, or 204800 bytes.
  const size_t expect = static_cast<size_t>(c->hp.d_model) * static_cast<size_t>(T) * sizeof(float);
  sonus_log(GGML_LOG_LEVEL_INFO, "paraformer: enc_result ne=(%lld, %lld), type=%d, nbytes=%zu, expect=%zu\n",
            static_cast<long long>(out->ne[0]), static_cast<long long>(out->ne[1]), static_cast<int>(out->type),
            ggml_nbytes(out), expect);
  float* p = core_runtime_output(c->rt, g.gf, "encoder_output", expect / sizeof(float));
  if (p == nullptr) return {};
  // The buffer from the runtime is released with free, so its values are copied into the vector
  // first.
  std::vector<float> enc(p, p + expect / sizeof(float));
  std::free(p);
  return enc;
}

// The count is cleared before anything can fail, so an early return reads as no tokens and the
// caller skips the decoder.
std::vector<float> paraformer_cif_predict(const paraformer_context* c, const float* enc, int T, int d, int* n_tokens) {
  *n_tokens = 0;
  // any type ggml can turn into floats: weights left at zero would make every alpha 0.5
  std::vector<float> conv_w, conv_b, out_w, out_b;
  if (!sanm_tensor_floats(c->cif_conv_w, conv_w) || !sanm_tensor_floats(c->cif_conv_b, conv_b) ||
      !sanm_tensor_floats(c->cif_out_w, out_w) || !sanm_tensor_floats(c->cif_out_b, out_b)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "paraformer: CIF weights cannot be read as floats\n");
    return {};
  }
  // The output bias is a single value, which is why loading demands a one-element tensor.
  const std::vector<float> alphas = sanm_cif_alphas(enc, T, d, conv_w.data(), conv_b.data(), out_w.data(), out_b[0]);
  std::vector<float> embeds = sanm_cif_fire(alphas.data(), enc, T, d, n_tokens);
  sonus_log(GGML_LOG_LEVEL_INFO, "paraformer: CIF predicted %d tokens from T_lfr=%d\n", *n_tokens, T);
  return embeds;
}

// The feed-forward result is normalised and mixed across tokens by the FSMN, then cross-attention
// reads the encoder frames. Shapes stay d_model × n_tokens throughout, so blocks can be chained.
ggml_tensor* paraformer_decoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* enc,
                                      const paraformer_dec_block& w, int n_heads, int head_dim, float eps,
                                      bool flash_attn) {
  const int64_t d = x->ne[0];
  ggml_tensor* y = ggml_norm_affine(ctx, ffn(ctx, x, w), w.norm2_w, w.norm2_b, eps);
  // Two sums: the convolution is added to its own input y, then that to the block's input x. The
  // feed-forward part has no residual of its own.
  x = ggml_add(ctx, x, ggml_add(ctx, core_depthwise_conv_time(ctx, y, w.fsmn_w), y));
  ggml_tensor* z = ggml_norm_affine(ctx, x, w.norm3_w, w.norm3_b, eps);
  ggml_tensor* q = core_linear(ctx, z, w.q_w, w.q_b);
  // Split by rows into keys and values: with d = 512, rows 0 to 511 are keys and 512 to 1023
  // values.
  ggml_tensor* kv = core_linear(ctx, enc, w.kv_w, w.kv_b);
  ggml_tensor* o =
      sanm_attention(ctx, q, sanm_rows(ctx, kv, 0, d), sanm_rows(ctx, kv, d, d), n_heads, head_dim, flash_attn);
  return ggml_add(ctx, x, core_linear(ctx, o, w.out_w, w.out_b));
}

// embeds must hold d_model × n_tokens values and enc d_model × T, matching the two graph inputs.
// Tokens are decoded together in one pass.
std::vector<float> paraformer_decode(paraformer_context* c, const std::vector<float>& embeds, int n_tokens,
                                     const std::vector<float>& enc, int T) {
  const paraformer_hparams& h = c->hp;
  const int d = static_cast<int>(h.d_model), H = static_cast<int>(h.n_heads);
  core_graph g(c->rt, c->rt.graph_nodes);
  ggml_tensor* x = core_graph_in(g.ctx, GGML_TYPE_F32, "acoustic_embeds", d, n_tokens);
  ggml_tensor* e = core_graph_in(g.ctx, GGML_TYPE_F32, "enc_for_decoder", d, T);
  // Each block takes the previous one's output, while the encoder frames stay the same for the
  // whole chain.
  for (const paraformer_dec_block& b : c->dec)
    x = paraformer_decoder_block(g.ctx, x, e, b, H, d / H, kEps, c->flash_attn);
  // A null norm1_w marks a model without the post block.
  if (c->post.norm1_w) x = ffn(g.ctx, x, c->post);
  x = ggml_norm_affine(g.ctx, x, c->dec_norm_w, c->dec_norm_b, kEps);
  core_graph_out(g.gf, core_linear(g.ctx, x, c->dec_out_w, c->dec_out_b), "logits");
  if (!core_runtime_compute(c->rt, g.gf,
                            {{"acoustic_embeds", embeds.data(), embeds.size() * sizeof(float)},
                             {"enc_for_decoder", enc.data(), enc.size() * sizeof(float)}},
                            "decoder"))
    return {};
  // Widened before the product so that it is not computed in 32 bits; 20 tokens with 8404 ids make
  // 168080 logits.
  const size_t count = static_cast<size_t>(n_tokens) * h.vocab_size;
  float* p = core_runtime_output(c->rt, g.gf, "logits", count);
  if (p == nullptr) return {};
  std::vector<float> logits(p, p + count);
  std::free(p);
  return logits;
}

std::vector<int> paraformer_pick(const float* logits, int n_tokens, int V) {
  std::vector<int> ids;
  for (int r = 0; r < n_tokens; ++r) {
    const float* row = logits + static_cast<size_t>(r) * static_cast<size_t>(V);
    // A row in which nothing compares greater, such as one of NaNs, keeps id 0, which
    // paraformer_text drops.
    float best = -1e30f;
    int id = 0;
    for (int j = 0; j < V; ++j)
      if (row[j] > best) {
        best = row[j];
        id = j;
      }
    ids.push_back(id);
  }
  return ids;
}

// For "hel@@", "lo", "wor@@", "ld" the result is "hello world": "lo" follows a marked piece and is
// joined directly, while "wor" follows an unmarked one with letters on both sides and gets a
// space.
std::string paraformer_join_pieces(const std::vector<std::string>& pieces) {
  std::string text;
  bool continued = false;  // the previous piece ended in the continuation mark
  for (std::string piece : pieces) {
    // The length test comes first, since size() - 2 would wrap on a shorter piece. A bare "@@"
    // adds no text but still joins the next piece.
    const bool marked = piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "@@") == 0;
    if (marked) piece.resize(piece.size() - 2);
    if (!text.empty() && !continued && !piece.empty() && ascii_letter(piece.front()) && ascii_letter(text.back()))
      text += ' ';
    text += piece;
    continued = marked;
  }
  return text;
}

std::string paraformer_text(const paraformer_context* c, const std::vector<int>& ids) {
  std::vector<std::string> pieces;
  const auto V = static_cast<int>(c->hp.vocab_size);
  for (int id : ids) {
    // Testing id <= 2 first also drops negative ids before the cast to size_t. With 8404 ids the
    // last, 8403, is special. The vocabulary may be shorter than vocab_size, hence the separate
    // bound.
    if (id <= 2 || id == V - 1 || static_cast<size_t>(id) >= c->vocab.size()) continue;
    pieces.push_back(c->vocab[static_cast<size_t>(id)]);
  }
  return paraformer_join_pieces(pieces);
}

// Null is kept for bad arguments and a failed allocation. A stage that gives no result leaves text
// empty, so the caller receives "".
char* paraformer_transcribe(paraformer_context* c, const float* pcm, int n_samples) {
  if (c == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  std::string text;
  int T = 0, D = 0;
  const std::vector<float> feats = paraformer_compute_features(c, pcm, n_samples, &T, &D);
  if (T > 0) {
    const std::vector<float> enc = paraformer_encode(c, feats, T);
    int n_tokens = 0;
    const int d = static_cast<int>(c->hp.d_model);
    // An empty encoder result skips the predictor and leaves n_tokens at 0, which skips the
    // decoder as well.
    const std::vector<float> embeds =
        enc.empty() ? std::vector<float>() : paraformer_cif_predict(c, enc.data(), T, d, &n_tokens);
    if (n_tokens > 0) {
      const std::vector<float> logits = paraformer_decode(c, embeds, n_tokens, enc, T);
      if (!logits.empty())
        text = paraformer_text(c, paraformer_pick(logits.data(), n_tokens, static_cast<int>(c->hp.vocab_size)));
    }
  }
  // The extra byte holds the terminator, so an empty text still gets a buffer that the caller must
  // free.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
