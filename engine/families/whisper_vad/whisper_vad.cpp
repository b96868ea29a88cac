/*
 * Loads a voice activity model from a byte stream into ggml tensors and scores audio in windows of
 * 512 samples, giving one speech probability per window. Initialisation runs in a fixed order: the
 * magic number, then the header and weights, then the backends, the recurrent state and the
 * scheduler, since each step uses sizes or tensors set by the one before. Detection builds one
 * graph, allocates it once and runs it for each window. Two things link the windows: the last 64
 * samples, copied in host memory, and the LSTM state, which the graph writes back to its own
 * tensors. A context holds one set of buffers, state and results, so two detections on the same
 * context must not overlap.
 */
#include "engine/families/whisper_vad/whisper_vad.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/core/sonus_log.h"

namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "lmgg" in file order
constexpr int kLayers = 4;
constexpr int kPad = 64;  // reflected samples after the window, as the model was trained
// Upper bound on graph nodes. The metadata arena, the graph and the scheduler are all sized from
// it, so a larger graph needs only this value raised.
constexpr size_t kGraphSize = 512;
constexpr int kTensorCount = 15;

// The values index kNames, the shapes array in load and the weights of the context, so all of them
// must keep this order. The encoder entries must stay in alternating weight and bias pairs,
// because load computes them: layer 2 has its kernel at kEnc0W + 4, which is kEnc2W.
enum Weight {
  kBasis,
  kEnc0W,
  kEnc0B,
  kEnc1W,
  kEnc1B,
  kEnc2W,
  kEnc2B,
  kEnc3W,
  kEnc3B,
  kWeightIh,
  kBiasIh,
  kWeightHh,
  kBiasHh,
  kHeadW,
  kHeadB,
};

// Keys for the records of the model file, matched byte for byte. A record with a name not listed
// here makes the load fail.
const char* const kNames[kTensorCount] = {
    "_model.stft.forward_basis_buffer",   "_model.encoder.0.reparam_conv.weight",
    "_model.encoder.0.reparam_conv.bias", "_model.encoder.1.reparam_conv.weight",
    "_model.encoder.1.reparam_conv.bias", "_model.encoder.2.reparam_conv.weight",
    "_model.encoder.2.reparam_conv.bias", "_model.encoder.3.reparam_conv.weight",
    "_model.encoder.3.reparam_conv.bias", "_model.decoder.rnn.weight_ih",
    "_model.decoder.rnn.bias_ih",         "_model.decoder.rnn.weight_hh",
    "_model.decoder.rnn.bias_hh",         "_model.decoder.decoder.2.weight",
    "_model.decoder.decoder.2.bias",
};

// These two weights go straight into a matrix product, so they are the ones offered to the CPU's
// extra buffer types. Kernels are reshaped first and stay out of them.
bool is_matmul(int w) { return w == kWeightIh || w == kWeightHh; }

// Convolution kernels may be stored in half precision; they are held in single precision,
// because half-precision kernels move the probabilities by more than 1e-3 from the model's own.
bool is_kernel(int w) { return w == kBasis || w == kEnc0W || w == kEnc1W || w == kEnc2W || w == kEnc3W || w == kHeadW; }

}  // namespace

// Owns every ggml object it points to. Pointers start null and lists empty, so the destructor also
// cleans up a context whose initialisation stopped halfway.
struct whisper_vad_context {
  int64_t vad_time_us = 0;
  int32_t n_window = 0;
  int32_t context_samples = 0;
  whisper_vad_context_options options;

  // In scheduler priority order: accelerators first, CPU last. The recurrent state is allocated on
  // the first entry.
  std::vector<ggml_backend_t> backends;

  ggml_context* state_ctx = nullptr;
  ggml_tensor* h_state = nullptr;
  ggml_tensor* c_state = nullptr;
  ggml_backend_buffer_t state_buffer = nullptr;

  ggml_backend_sched_t sched = nullptr;
  // Memory in which build_graph places its tensor and graph structures. Each build overwrites the
  // previous one, so one graph at most is valid at a time.
  std::vector<uint8_t> graph_meta;

  // the model
  std::string type_name;
  std::string version;
  int32_t n_encoder_layers = 0;
  std::vector<int32_t> in_channels, out_channels, kernel_sizes;
  int32_t lstm_input_size = 0, lstm_hidden_size = 0, final_conv_in = 0, final_conv_out = 0;
  // Indexed by Weight. The map of tensors below points to the same objects by name; both are
  // non-owning, as the tensors live in the weight contexts.
  ggml_tensor* weights[kTensorCount] = {};
  std::vector<ggml_context*> weight_ctxs;
  std::vector<ggml_backend_buffer_t> weight_buffers;
  // Number of distinct tensor names read. After a successful load it is either 0 or kTensorCount.
  int n_loaded = 0;
  std::map<std::string, ggml_tensor*> tensors;

  std::string path;
  std::vector<float> probs;
  // The graph's input on the host side: 64 context samples followed by 512 window samples, 576
  // floats in all.
  std::vector<float> window;

  // Frees users before what they use: the scheduler and the buffers go first, and the backends
  // they were created from go last.
  ~whisper_vad_context() {
    if (sched) ggml_backend_sched_free(sched);
    if (state_buffer) ggml_backend_buffer_free(state_buffer);
    if (state_ctx) ggml_free(state_ctx);
    for (ggml_backend_buffer_t b : weight_buffers) ggml_backend_buffer_free(b);
    for (ggml_context* c : weight_ctxs) ggml_free(c);
    for (ggml_backend_t b : backends) ggml_backend_free(b);
  }
};

namespace {

// Reads exactly n bytes; a short read is a truncated file.
bool read_exact(whisper_vad_reader* r, void* dst, size_t n) { return r->read(r->context, dst, n) == n; }

// Copies raw bytes into the value, so T must be trivially copyable and the file must have the byte
// order of the host.
template <class T>
bool read_value(whisper_vad_reader* r, T& v) {
  return read_exact(r, &v, sizeof v);
}

struct Candidate {
  ggml_backend_dev_t dev;
  ggml_backend_buffer_type_t buft;
};

// Lists the places a weight may live, in order of preference: the selected GPU, the CPU's extra
// buffer types, then plain CPU memory. The caller takes the first one that accepts the weight, so
// the order decides the placement.
std::vector<Candidate> make_buft_list(const whisper_vad_context_options& o) {
  std::vector<Candidate> list;
  if (o.use_gpu && ggml_backend_dev_count() > 0) {
    int n = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      const auto type = ggml_backend_dev_type(dev);
      if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
      // The option counts GPU devices only, not all devices. With the devices CPU, GPU, IGPU and
      // gpu_device = 1, n is 0 at the GPU and 1 at the IGPU, so the IGPU is taken.
      if (n == o.gpu_device) {
        if (ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev)) list.push_back({dev, buft});
      }
      if (++n > o.gpu_device) break;
    }
  }
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu) {
    // Extra buffer types are an optional feature of the CPU backend, so the function is looked up
    // by name and may be null. The array it returns ends with a null entry.
    auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts"));
    if (get_extra) {
      for (ggml_backend_buffer_type_t* b = get_extra(cpu); b && *b; ++b) list.push_back({cpu, *b});
    }
    // Comes last as the fallback: accepts takes it for any weight.
    list.push_back({cpu, ggml_backend_cpu_buffer_type()});
  }
  return list;
}

// Whether a CPU extra buffer type can hold a matrix weight: asks the device about the product
// the weight feeds.
bool probe_matmul(const Candidate& c, ggml_tensor* w, int64_t second_extent) {
  // Room for the metadata of two tensors, the second operand and the product. With no_alloc set,
  // no data is allocated and nothing is computed.
  ggml_init_params params = {2 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (!ctx) return false;
  ggml_tensor* b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w->ne[0], second_extent, w->ne[2], w->ne[3]);
  ggml_tensor* op = ggml_mul_mat(ctx, w, b);
  GGML_ASSERT(w->buffer == nullptr);
  // The device judges the operation by the buffer type its weight sits in, so an empty buffer of
  // that type is attached for the query. It must be detached again, because the same shape tensor
  // may be probed with the next candidate and the assertion above expects no buffer.
  w->buffer = ggml_backend_buft_alloc_buffer(c.buft, 0);
  const bool ok = ggml_backend_dev_supports_op(c.dev, op);
  ggml_backend_buffer_free(w->buffer);
  w->buffer = nullptr;
  ggml_free(ctx);
  return ok;
}

// GPU and plain CPU candidates take any weight without a query. The remaining CPU types get only
// the two LSTM matrices, and only if the device supports the product.
bool accepts(const Candidate& c, ggml_tensor* w, int weight, int64_t hidden) {
  const auto type = ggml_backend_dev_type(c.dev);
  if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  if (c.buft == ggml_backend_cpu_buffer_type()) return true;
  return is_matmul(weight) && probe_matmul(c, w, hidden);
}

// The geometry the detection graph is built for; other files are refused.
bool geometry_supported(const whisper_vad_context& m) {
  // Each layer's input count equals the output count before it. The first is 129 because the
  // transform's 258 filters are folded into 129 magnitudes.
  static const int32_t in[kLayers] = {129, 128, 64, 64}, out[kLayers] = {128, 64, 64, 128};
  // Checking the layer count first keeps the loop below inside the vectors, which hold one entry
  // per layer in the file. The context length is compared with kPad, so changing the padding also
  // changes which files are accepted.
  if (m.n_window != 512 || m.context_samples != kPad || m.n_encoder_layers != kLayers) return false;
  for (int i = 0; i < kLayers; ++i) {
    if (m.in_channels[i] != in[i] || m.out_channels[i] != out[i] || m.kernel_sizes[i] != 3) return false;
  }
  return m.lstm_input_size == 128 && m.lstm_hidden_size == 128 && m.final_conv_in == m.lstm_hidden_size &&
         m.final_conv_out == 1;
}

// Reads the header that follows the magic number, creates and places the weights, then fills them
// from the tensor records until the stream ends. On failure it just returns false: whatever is
// already stored in the context is released by its destructor.
bool load(whisper_vad_reader* r, whisper_vad_context& m) {
  static const char* fn = "whisper_vad_init_with_params";
  auto truncated = [&] {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unexpected end of model file\n", fn);
    return false;
  };
  int32_t name_len = 0;
  if (!read_value(r, name_len)) return truncated();
  // The length comes from the file, so it is bounded before it sizes a string.
  if (name_len < 0 || name_len > 256) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model type name length %d\n", fn, name_len);
    return false;
  }
  m.type_name.assign(static_cast<size_t>(name_len), '\0');
  if (!read_exact(r, m.type_name.data(), m.type_name.size())) return truncated();
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: model type: %s\n", fn, m.type_name.c_str());
  int32_t ver[3];
  if (!read_exact(r, ver, sizeof ver)) return truncated();
  m.version = std::to_string(ver[0]) + "." + std::to_string(ver[1]) + "." + std::to_string(ver[2]);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: model version: %s\n", fn, m.version.c_str());
  if (!read_value(r, m.n_window) || !read_value(r, m.context_samples) || !read_value(r, m.n_encoder_layers)) {
    return truncated();
  }
  // Bounds the loop below, which appends to three vectors for each layer. The exact count is
  // checked later, after the whole header has been logged.
  if (m.n_encoder_layers < 0 || m.n_encoder_layers > 64) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid encoder layer count %d\n", fn, m.n_encoder_layers);
    return false;
  }
  for (int i = 0; i < m.n_encoder_layers; ++i) {
    int32_t t[3];
    if (!read_exact(r, t, sizeof t)) return truncated();
    m.in_channels.push_back(t[0]);
    m.out_channels.push_back(t[1]);
    m.kernel_sizes.push_back(t[2]);
  }
  if (!read_value(r, m.lstm_input_size) || !read_value(r, m.lstm_hidden_size) || !read_value(r, m.final_conv_in) ||
      !read_value(r, m.final_conv_out)) {
    return truncated();
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_encoder_layers = %d\n", fn, m.n_encoder_layers);
  for (int i = 0; i < m.n_encoder_layers; ++i) {
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: encoder_in_channels[%d] = %d\n", fn, i, m.in_channels[i]);
  }
  for (int i = 0; i < m.n_encoder_layers; ++i) {
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: encoder_out_channels[%d] = %d\n", fn, i, m.out_channels[i]);
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: lstm_input_size = %d\n", fn, m.lstm_input_size);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: lstm_hidden_size = %d\n", fn, m.lstm_hidden_size);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: final_conv_in = %d\n", fn, m.final_conv_in);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: final_conv_out = %d\n", fn, m.final_conv_out);
  if (!geometry_supported(m)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unsupported model layout (window %d, context %d, %d layers)\n", fn, m.n_window,
              m.context_samples, m.n_encoder_layers);
    return false;
  }

  // Create the weights in one scratch context, then place each on the first buffer type
  // that can hold it.
  const int64_t hd = m.lstm_hidden_size;
  const std::vector<Candidate> bufts = make_buft_list(m.options);
  GGML_ASSERT(!bufts.empty());
  // Metadata only: these tensors carry type and shape and get no data. They exist so that a buffer
  // type can be chosen before the real tensor is created.
  ggml_init_params scratch_params = {kTensorCount * ggml_tensor_overhead(), nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> scratch(ggml_init(scratch_params), ggml_free);
  if (!scratch) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to create ggml context\n", fn);
    return false;
  }
  ggml_context* s = scratch.get();
  ggml_tensor* shapes[kTensorCount];
  // 258 filters of 256 samples over one channel. build_graph reads the first 129 outputs as real
  // parts and the other 129 as imaginary parts.
  shapes[kBasis] = ggml_new_tensor_3d(s, GGML_TYPE_F32, 256, 1, 258);
  for (int i = 0; i < kLayers; ++i) {
    shapes[kEnc0W + 2 * i] =
        ggml_new_tensor_3d(s, GGML_TYPE_F32, m.kernel_sizes[i], m.in_channels[i], m.out_channels[i]);
    shapes[kEnc0B + 2 * i] = ggml_new_tensor_1d(s, GGML_TYPE_F32, m.out_channels[i]);
  }
  // Four gates of hd rows each are stacked in one matrix, giving 128 x 512 here. build_graph cuts
  // the result apart again by offset.
  shapes[kWeightIh] = ggml_new_tensor_2d(s, GGML_TYPE_F32, hd, 4 * hd);
  shapes[kBiasIh] = ggml_new_tensor_1d(s, GGML_TYPE_F32, 4 * hd);
  shapes[kWeightHh] = ggml_new_tensor_2d(s, GGML_TYPE_F32, hd, 4 * hd);
  shapes[kBiasHh] = ggml_new_tensor_1d(s, GGML_TYPE_F32, 4 * hd);
  shapes[kHeadW] = ggml_new_tensor_2d(s, GGML_TYPE_F32, m.final_conv_in, 1);
  shapes[kHeadB] = ggml_new_tensor_1d(s, GGML_TYPE_F32, 1);

  // One context per buffer type, because ggml allocates all tensors of a context in the same type.
  std::map<ggml_backend_buffer_type_t, ggml_context*> by_buft;
  for (int w = 0; w < kTensorCount; ++w) {
    const Candidate* chosen = nullptr;
    for (const Candidate& c : bufts) {
      if (accepts(c, shapes[w], w, hd)) {
        chosen = &c;
        break;
      }
    }
    if (!chosen) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to find a compatible buffer type for tensor %s\n", fn, kNames[w]);
      return false;
    }
    ggml_context*& ctx = by_buft[chosen->buft];
    if (!ctx) {
      // Sized for the case where all weights land in this one buffer type: 2 * 4 + 7 = 15, the
      // same as kTensorCount.
      ggml_init_params p = {static_cast<size_t>(2 * m.n_encoder_layers + 7) * ggml_tensor_overhead(), nullptr, true};
      ctx = ggml_init(p);
      if (!ctx) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to create ggml context\n", fn);
        return false;
      }
      // Handed to the context at once, so an early return further down does not leak it.
      m.weight_ctxs.push_back(ctx);
    }
    ggml_tensor* t = ggml_dup_tensor(ctx, shapes[w]);
    ggml_set_name(t, kNames[w]);
    m.weights[w] = t;
    m.tensors[kNames[w]] = t;
  }
  for (auto& [buft, ctx] : by_buft) {
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (!buf) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate the weights\n", fn);
      return false;
    }
    // A file without tensor records still computes on defined (zero) weights.
    ggml_backend_buffer_clear(buf, 0);
    m.weight_buffers.push_back(buf);
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: %12s total size = %8.2f MB\n", fn, ggml_backend_buffer_name(buf),
              ggml_backend_buffer_get_size(buf) / 1e6);
  }

  // Counts bytes as stored in the file, so a half-precision kernel adds two bytes per element
  // although it occupies four in memory.
  size_t total = 0;
  std::set<std::string> loaded;
  std::vector<uint8_t> staging;
  for (;;) {
    int32_t head[3];
    const size_t got = r->read(r->context, head, sizeof head);
    // The stream may end only between records. Reading zero bytes at end of stream finishes the
    // loop, while 1 to 11 bytes of a record header count as truncation. The read must come before
    // the eof query, since stdio reports the end only after a read has hit it.
    if (got == 0 && r->eof(r->context)) break;
    if (got != sizeof head) return truncated();
    const int32_t n_dims = head[0], name_len_t = head[1], ttype = head[2];
    // The cast folds both bounds into one test: -1 becomes 4294967295 and fails like 5 does.
    if (static_cast<uint32_t>(n_dims) > 4) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor has invalid n_dims = %d\n", fn, n_dims);
      return false;
    }
    // Extents absent from the file stay 1, as in ggml, so a bias with one dimension compares equal
    // in all positions.
    int32_t ne[4] = {1, 1, 1, 1};
    int64_t nelements = 1;
    for (int i = 0; i < n_dims; ++i) {
      if (!read_value(r, ne[i])) return truncated();
      // a damaged shape must not overflow: -1 never matches the model's count below
      if (nelements >= 0 && (ne[i] < 0 || __builtin_mul_overflow(nelements, int64_t{ne[i]}, &nelements)))
        nelements = -1;
    }
    if (name_len_t < 0 || name_len_t > 512) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid tensor name length %d\n", fn, name_len_t);
      return false;
    }
    std::string name(static_cast<size_t>(name_len_t), '\0');
    if (!read_exact(r, name.data(), name.size())) return truncated();
    auto it = m.tensors.find(name);
    if (it == m.tensors.end()) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unknown tensor '%s' in model file\n", fn, name.c_str());
      return false;
    }
    ggml_tensor* t = it->second;
    // The element count also covers the fourth extent, which the shape test below leaves out: if
    // the count and the first three extents agree, the fourth must be 1.
    if (nelements != ggml_nelements(t)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor '%s' has wrong size in model file\n", fn, name.c_str());
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", fn, ne[0], ne[1], ne[2],
                static_cast<int>(t->ne[0]), static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]));
      return false;
    }
    // An equal count is not enough: a transposed LSTM matrix of 512 x 128 has the same 65536
    // elements as the expected 128 x 512.
    if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2]) {
      sonus_log(GGML_LOG_LEVEL_ERROR,
                "%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n", fn,
                name.c_str(), ne[0], ne[1], ne[2], static_cast<int>(t->ne[0]), static_cast<int>(t->ne[1]),
                static_cast<int>(t->ne[2]));
      return false;
    }
    // The range test must come first, because ggml_type_size looks the type up in a table. A size
    // of 0 marks type numbers that ggml no longer uses.
    if (ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_type_size(static_cast<ggml_type>(ttype)) == 0) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor '%s' has unknown type %d\n", fn, name.c_str(), ttype);
      return false;
    }
    // The position of the tensor in the weights array is its Weight value. The search succeeds
    // because the map holds the same pointers as the array.
    const bool widen = ttype == GGML_TYPE_F16 &&
                       is_kernel(static_cast<int>(std::find(m.weights, m.weights + kTensorCount, t) - m.weights));
    const size_t bytes = static_cast<size_t>(nelements) * ggml_type_size(static_cast<ggml_type>(ttype)) /
                         static_cast<size_t>(ggml_blck_size(t->type));
    // Only a kernel that is widened may differ in size. A half-precision bias of 128 elements has
    // 256 bytes against the expected 512 and is refused.
    if (!widen && bytes != ggml_nbytes(t)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", fn,
                name.c_str(), static_cast<size_t>(nelements) * ggml_type_size(static_cast<ggml_type>(ttype)),
                ggml_nbytes(t));
      return false;
    }
    if (widen) {
      if (staging.size() < bytes) staging.resize(bytes);
      if (!read_exact(r, staging.data(), bytes)) return truncated();
      std::vector<float> wide(static_cast<size_t>(nelements));
      ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(staging.data()), wide.data(), nelements);
      ggml_backend_tensor_set(t, wide.data(), 0, ggml_nbytes(t));
    } else if (ggml_backend_buffer_is_host(t->buffer)) {
      // Host memory is filled straight from the stream, with no staging copy.
      if (!read_exact(r, t->data, bytes)) return truncated();
    } else {
      // Other buffers receive the whole tensor through the backend call, which lets them keep it
      // in a layout of their own. The staging buffer only grows and is reused between records.
      if (staging.size() < bytes) staging.resize(bytes);
      if (!read_exact(r, staging.data(), bytes)) return truncated();
      ggml_backend_tensor_set(t, staging.data(), 0, bytes);
    }
    total += bytes;
    // A set, so a repeated name counts once. Fifteen records with one name twice give 14 and fail
    // the check below, which a plain counter would pass.
    loaded.insert(name);
  }
  m.n_loaded = static_cast<int>(loaded.size());
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: model size    = %7.2f MB\n", fn, total / 1e6);
  if (m.n_loaded == 0) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: WARN no tensors loaded from model file - assuming empty model for testing\n",
              fn);
  } else if (m.n_loaded != kTensorCount) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", fn,
              static_cast<size_t>(kTensorCount), m.n_loaded);
    return false;
  }
  // Marks the buffers as weights, which the scheduler takes into account when it assigns
  // operations to backends.
  for (ggml_backend_buffer_t b : m.weight_buffers) ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return true;
}

// A 1-D convolution with the activations kept in single precision (the stock convolution
// rounds them to half precision, which moves the probabilities by more than 1e-3).
ggml_tensor* conv_1d(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int pad) {
  ggml_tensor* cols = ggml_im2col(ctx, w, x, stride, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);  // [IC*K, OL]
  // The convolution as one matrix product: each column holds the samples under the kernel at one
  // position. For the transform, [256, 4] times [256, 258] gives [4, 258].
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[2] * cols->ne[1]),
                                ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]));
  y = ggml_reshape_3d(ctx, y, cols->ne[1], cols->ne[2], w->ne[2]);
  // The permuted tensor is made contiguous because callers reshape it or take views by row offset.
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [OL, OC]
}

// With kernel size 3 and a padding of 1, stride 1 keeps the number of steps and stride 2 halves an
// even one: 4 becomes 2, then 1.
ggml_tensor* conv_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  ggml_tensor* y = conv_1d(ctx, w, x, stride, 1);
  // Shaped [1, channels], so the addition repeats each channel's bias over all steps.
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
  return ggml_relu(ctx, y);
}

// One window: [context | window] samples in, the speech probability out; the LSTM state is
// read from and written back to the context's state tensors.
ggml_cgraph* build_graph(whisper_vad_context& m) {
  // The context uses graph_meta as its memory, so that vector must be sized before the first call.
  // Freeing the context at the end leaves the memory alone, and the returned graph stays valid
  // until the next build.
  ggml_init_params params = {m.graph_meta.size(), m.graph_meta.data(), true};
  ggml_context* ctx = ggml_init(params);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphSize, false);
  ggml_tensor** w = m.weights;

  ggml_tensor* frame = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, m.context_samples + m.n_window);
  // whisper_vad_detect_speech finds the input and output tensors by name, so "frame" and "prob"
  // must match the strings there.
  ggml_set_name(frame, "frame");
  ggml_set_input(frame);
  ggml_tensor* padded = ggml_pad_reflect_1d(ctx, frame, 0, kPad);
  padded = ggml_reshape_2d(ctx, padded, padded->ne[0], 1);
  // The hop between transforms is 128 samples, taken from lstm_input_size, which has the same
  // value. 64 + 512 + 64 = 640 samples give (640 - 256) / 128 + 1 = 4 steps.
  ggml_tensor* stft = conv_1d(ctx, w[kBasis], padded, m.lstm_input_size, 0);  // [steps, 258]
  const int64_t steps = stft->ne[0], bins = stft->ne[1] / 2;
  ggml_tensor* re = ggml_view_2d(ctx, stft, steps, bins, stft->nb[1], 0);
  ggml_tensor* im = ggml_view_2d(ctx, stft, steps, bins, stft->nb[1], bins * stft->nb[1]);
  ggml_tensor* mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));

  ggml_tensor* x = conv_layer(ctx, mag, w[kEnc0W], w[kEnc0B], 1);
  x = conv_layer(ctx, x, w[kEnc1W], w[kEnc1B], 2);
  x = conv_layer(ctx, x, w[kEnc2W], w[kEnc2B], 2);
  x = conv_layer(ctx, x, w[kEnc3W], w[kEnc3B], 1);
  // Works only because the strides bring the steps down 4, 4, 2, 1, 1: one step of 128 channels is
  // left, exactly the LSTM input.
  x = ggml_reshape_2d(ctx, x, m.lstm_input_size, 1);

  const int64_t hd = m.lstm_hidden_size;
  ggml_tensor* gates = ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w[kWeightIh], x), w[kBiasIh]),
                                ggml_add(ctx, ggml_mul_mat(ctx, w[kWeightHh], m.h_state), w[kBiasHh]));
  // Size of one gate in bytes, 128 * 4 = 512. The views below start at 0, 512, 1024 and 1536, in
  // the order input, forget, candidate, output, which must match the row order of the weights.
  const size_t gs = static_cast<size_t>(hd) * ggml_element_size(gates);
  ggml_tensor* i_g = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, hd, 0));
  ggml_tensor* f_g = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, hd, gs));
  ggml_tensor* g_g = ggml_tanh(ctx, ggml_view_1d(ctx, gates, hd, 2 * gs));
  ggml_tensor* o_g = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, hd, 3 * gs));
  ggml_tensor* c_new = ggml_add(ctx, ggml_mul(ctx, f_g, m.c_state), ggml_mul(ctx, i_g, g_g));
  ggml_tensor* h_new = ggml_mul(ctx, o_g, ggml_tanh(ctx, c_new));
  // The probability does not depend on these two copies, so they must be added to the graph
  // explicitly. Without them the state would keep its zeros and no window would know of the
  // earlier ones.
  ggml_build_forward_expand(gf, ggml_cpy(ctx, c_new, m.c_state));
  ggml_build_forward_expand(gf, ggml_cpy(ctx, h_new, m.h_state));

  ggml_tensor* head_in = ggml_reshape_2d(ctx, ggml_relu(ctx, h_new), hd, 1);
  ggml_tensor* head_w = ggml_reshape_3d(ctx, w[kHeadW], m.final_conv_in, 1, 1);
  // The kernel is as long as its input, 128 values, so this convolution has a single position and
  // amounts to a dot product with the hidden state.
  ggml_tensor* prob = conv_1d(ctx, head_w, head_in, 1, 0);
  prob = ggml_sigmoid(ctx, ggml_add(ctx, prob, w[kHeadB]));
  ggml_set_name(prob, "prob");
  // Keeps the allocator from reusing this memory for another tensor, so the value can still be
  // read after the run.
  ggml_set_output(prob);
  ggml_build_forward_expand(gf, prob);
  ggml_free(ctx);
  return gf;
}

struct FileReader {
  FILE* f;
};

}  // namespace

// Returns a context to be released with whisper_vad_context_free, or null on any failure. The
// reader is not closed here; that stays with the caller.
whisper_vad_context* whisper_vad_init_with_params(whisper_vad_reader* reader, whisper_vad_context_options options) {
  static const char* fn = "whisper_vad_init_with_params";
  uint32_t magic = 0;
  if (!read_value(reader, magic) || magic != kMagic) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model data (bad magic)\n", fn);
    return nullptr;
  }
  auto ctx = std::make_unique<whisper_vad_context>();
  // Must be set before load, which reads the options to choose where the weights go.
  ctx->options = options;
  if (!load(reader, *ctx)) return nullptr;
  if (!whisper_vad_init_context(ctx.get())) return nullptr;
  return ctx.release();
}

whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path, whisper_vad_context_options options) {
  static const char* fn = "whisper_vad_init_from_file_with_params";
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: loading VAD model from '%s'\n", fn, path ? path : "");
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to open VAD model '%s'\n", fn, path ? path : "");
    return nullptr;
  }
  FileReader file{f};
  whisper_vad_reader reader;
  reader.context = &file;
  // The element size is 1, so fread returns a count of bytes, which is what read_exact compares.
  reader.read = [](void* c, void* dst, size_t n) { return std::fread(dst, 1, n, static_cast<FileReader*>(c)->f); };
  reader.eof = [](void* c) { return std::feof(static_cast<FileReader*>(c)->f) != 0; };
  reader.close = [](void* c) { std::fclose(static_cast<FileReader*>(c)->f); };
  whisper_vad_context* ctx = whisper_vad_init_with_params(&reader, options);
  // Runs on success and on failure alike. The context keeps no pointer to the reader, which lives
  // on this stack frame.
  reader.close(reader.context);
  if (ctx) ctx->path = path;
  return ctx;
}

// Needs a loaded model: the state tensors take their size from the header, and reserving the
// scheduler builds the graph over the weights.
bool whisper_vad_init_context(whisper_vad_context* ctx) {
  static const char* fn = "whisper_vad_init_context";
  whisper_vad_context& m = *ctx;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    if (ggml_backend_t b = ggml_backend_dev_init(dev, nullptr)) m.backends.push_back(b);
  }
  // Added after the accelerators because the scheduler expects the CPU as its last backend.
  if (ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)) m.backends.push_back(cpu);
  if (m.backends.empty()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: whisper_backend_init() failed\n", fn);
    return false;
  }
  ggml_init_params sp = {2 * ggml_tensor_overhead(), nullptr, true};
  m.state_ctx = ggml_init(sp);
  if (!m.state_ctx) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to init LSTM state ggml context\n", fn);
    return false;
  }
  m.h_state = ggml_new_tensor_1d(m.state_ctx, GGML_TYPE_F32, m.lstm_hidden_size);
  ggml_set_name(m.h_state, "h_state");
  m.c_state = ggml_new_tensor_1d(m.state_ctx, GGML_TYPE_F32, m.lstm_hidden_size);
  ggml_set_name(m.c_state, "c_state");
  // The state gets a buffer of its own, outside the scheduler's compute buffer, so its contents
  // survive from one window to the next. It is zeroed at the start of each detection.
  m.state_buffer = ggml_backend_alloc_ctx_tensors(m.state_ctx, m.backends[0]);
  if (!m.state_buffer) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate memory for the VAD state\n", fn);
    return false;
  }
  m.graph_meta.resize(ggml_tensor_overhead() * kGraphSize + ggml_graph_overhead_custom(kGraphSize, false));
  m.sched =
      ggml_backend_sched_new(m.backends.data(), nullptr, static_cast<int>(m.backends.size()), kGraphSize, false, true);
  // A trial build lets the scheduler size its compute buffers now. Detection builds the same graph
  // with the same shapes.
  if (!m.sched || !ggml_backend_sched_reserve(m.sched, build_graph(m))) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to init VAD allocator\n", fn);
    return false;
  }
  size_t size = 0;
  for (ggml_backend_t b : m.backends) size += ggml_backend_sched_get_buffer_size(m.sched, b);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: compute buffer (VAD)   = %7.2f MB\n", fn, size / 1e6);
  return true;
}

void whisper_vad_context_free(whisper_vad_context* ctx) { delete ctx; }

// Replaces the results of the previous call. Invalid arguments return false before anything is
// touched; zero samples are valid and give an empty list of probabilities.
bool whisper_vad_detect_speech(whisper_vad_context* ctx, const float* samples, int n_samples) {
  static const char* fn = "whisper_vad_detect_speech";
  if (!ctx || n_samples < 0 || (n_samples > 0 && !samples)) return false;
  whisper_vad_context& m = *ctx;
  const int n_window = m.n_window;
  // Rounds up so that a partial last window counts: 1000 samples give 1 full window plus a
  // remainder of 488, so 2.
  const int n_chunks = n_samples / n_window + (n_samples % n_window ? 1 : 0);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: detecting speech in %d samples\n", fn, n_samples);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_chunks: %d\n", fn, n_chunks);
  // Clears the LSTM state, so a recording is scored independently of the one before it.
  ggml_backend_buffer_clear(m.state_buffer, 0);
  m.probs.assign(static_cast<size_t>(n_chunks), 0.0f);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: props size: %u\n", fn, static_cast<unsigned>(n_chunks));
  // The model reads each window with the samples just before it, so the buffer holds the
  // previous window's tail (zeros at the start) followed by the window.
  m.window.assign(static_cast<size_t>(m.context_samples + n_window), 0.0f);

  // Built and allocated once for all windows; only the input data and the state change between
  // runs. The scheduler must be reset before it can allocate a new graph.
  ggml_cgraph* gf = build_graph(m);
  ggml_backend_sched_reset(m.sched);
  if (!ggml_backend_sched_alloc_graph(m.sched, gf)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate the compute buffer\n", fn);
    return false;
  }
  ggml_tensor* frame = ggml_graph_get_tensor(gf, "frame");
  ggml_tensor* prob = ggml_graph_get_tensor(gf, "prob");
  for (int b = 0; b < ggml_backend_sched_get_n_backends(m.sched); ++b) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(m.sched, b);
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    auto set_threads = reg ? reinterpret_cast<ggml_backend_set_n_threads_t>(
                                 ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))
                           : nullptr;
    // One thread: a window's graph is a few small operations, and every extra thread adds a
    // meeting per operation for each of the thousands of windows (4 threads ran at half speed).
    if (set_threads) set_threads(backend, 1);
  }
  const int64_t t0 = ggml_time_us();
  float* win = m.window.data() + m.context_samples;
  for (int i = 0; i < n_chunks; ++i) {
    const int begin = i * n_window;
    const int chunk_len = std::min(n_samples, begin + n_window) - begin;
    // Saves the last 64 samples of the previous window as context, moving positions 512 to 575 of
    // the buffer to 0 to 63. This must happen before the new window overwrites them. The first
    // window keeps its zeros.
    if (i > 0) std::copy(win + n_window - m.context_samples, win + n_window, m.window.data());
    if (chunk_len < n_window) {
      sonus_log(GGML_LOG_LEVEL_INFO, "%s: chunk_len: %d < n_window: %d\n", fn, chunk_len, n_window);
      std::copy(samples + begin, samples + begin + chunk_len, win);
      // Without the zeros, the end of a short last window would still hold samples of the window
      // before it.
      std::fill(win + chunk_len, win + n_window, 0.0f);
    } else {
      std::copy(samples + begin, samples + begin + n_window, win);
    }
    ggml_backend_tensor_set(frame, m.window.data(), 0, ggml_nbytes(frame));
    if (ggml_backend_sched_graph_compute(m.sched, gf) != GGML_STATUS_SUCCESS) {
      // Probabilities past this window would be stale or missing: the detection fails.
      ggml_backend_sched_reset(m.sched);
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to compute VAD graph\n", fn);
      // Keeps only the finished windows: a failure at i = 3 leaves three probabilities.
      m.probs.resize(static_cast<size_t>(i));
      m.vad_time_us = ggml_time_us() - t0;
      return false;
    }
    ggml_backend_tensor_get(prob, &m.probs[static_cast<size_t>(i)], 0, sizeof(float));
  }
  m.vad_time_us = ggml_time_us() - t0;
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: vad time = %.2f ms processing %d samples\n", fn, m.vad_time_us * 0.001,
            n_samples);
  ggml_backend_sched_reset(m.sched);
  return true;
}

// The reference stays valid as long as the context, but the next detection changes its contents.
const std::vector<float>& whisper_vad_probs(const whisper_vad_context* ctx) { return ctx->probs; }
int whisper_vad_n_window(const whisper_vad_context* ctx) { return ctx->n_window; }
// Microseconds spent in the window loop of the last detection. Building and allocating the graph
// are not included.
int64_t whisper_vad_time_us(const whisper_vad_context* ctx) { return ctx->vad_time_us; }

namespace whisper_vad_testing {

// Installs the callback on each backend that offers the setter and skips the others. When the
// callback stops a run, the compute call reports no success, so whisper_vad_detect_speech takes
// its failure path with the probabilities cut short.
void set_abort_callback(whisper_vad_context* ctx, ggml_abort_callback callback, void* data) {
  for (ggml_backend_t b : ctx->backends) {
    ggml_backend_dev_t dev = ggml_backend_get_device(b);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    auto set = reg ? reinterpret_cast<ggml_backend_set_abort_callback_t>(
                         ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"))
                   : nullptr;
    if (set) set(b, callback, data);
  }
}

}  // namespace whisper_vad_testing
