// Loading a model file of the legacy "lmgg" container: header, mel filters, vocabulary,
// then tensor records to the end of the file. The file comes from a download, so every
// count and length is checked against the bytes that remain before anything is sized by
// it, and a short read fails the load.

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <set>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_tables.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

// The value is compared after a raw four-byte copy into a uint32_t, so a little-endian host sees
// 6C 6D 67 67 on disk as 0x67676D6C.
constexpr uint32_t kMagic = 0x67676D6C;  // "lmgg" on disk
// These two caps hold even when the source cannot tell how many bytes remain, so a length field
// alone can size a string of at most 65536 bytes for a token and 1024 for a tensor name.
constexpr int32_t kMaxTokenBytes = 1 << 16;
constexpr int32_t kMaxNameBytes = 1024;
// Weights a file need not hold bytes for (a zero-weight model for tests and benchmarks).
constexpr uint64_t kMaxUnbackedBytes = 1ull << 30;

// Log prefix shared by the loading helpers, so messages from different steps read as one
// operation.
const char* const kLoad = "whisper_model_load";

// Reads from the model source and notices short reads.
struct Input {
  whisper_model_reader& r;
  bool read(void* dst, size_t n) {
    // A zero-length read succeeds without calling the source, which lets empty tokens and names
    // pass and keeps a possibly null data pointer of an empty container away from the callback.
    if (n == 0) return true;
    if (r.read(r.context, dst, n) != n) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unexpected end of model file\n", kLoad);
      return false;
    }
    return true;
  }
  // Copies sizeof(T) raw bytes into v, so T must be trivially copyable and the file's byte order
  // must match the host's.
  template <class T>
  bool value(T& v) {
    return read(&v, sizeof v);
  }
  // -1 when unknown.
  int64_t remaining() const { return r.remaining ? r.remaining(r.context) : -1; }
  // Whether n more bytes can be there; logs when not.
  bool fits(uint64_t n, const char* what) const {
    const int64_t rem = remaining();
    if (rem >= 0 && n > static_cast<uint64_t>(rem)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %s needs %" PRIu64 " bytes but only %" PRId64 " remain\n", kLoad, what, n,
                rem);
      return false;
    }
    return true;
  }
};

// The ftype values ggml knows; ggml itself stops the process on any other.
bool ftype_to_type(int32_t ftype, ggml_type& type) {
  if (ftype < 0 || ftype > GGML_FTYPE_MOSTLY_F8_E4M3 || ftype == 4 || ftype == 5 || ftype == 6) return false;
  type = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));
  return type != GGML_TYPE_COUNT;
}

// Both bounds are inclusive. The message carries the field name and the value, so a rejected
// header can be diagnosed from the log alone.
bool hparam_in_range(const char* name, int32_t v, int32_t lo, int32_t hi) {
  if (v >= lo && v <= hi) return true;
  sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (%s = %d is outside %d..%d)\n", kLoad, name, v, lo, hi);
  return false;
}

// Runs before anything is sized by the header. The chain of && stops at the first bad field, so
// one message is logged. The lower bounds of 1 on head counts and widths are what make the
// divisions further down legal, while layer counts may be 0, which yields empty layer lists.
bool check_hparams(const whisper_hyperparams& hp, ggml_type wtype) {
  bool ok = hparam_in_range("n_vocab", hp.n_vocab, 1, 1 << 20) &&
            hparam_in_range("n_audio_ctx", hp.n_audio_ctx, 1, 1 << 14) &&
            hparam_in_range("n_audio_state", hp.n_audio_state, 1, 1 << 14) &&
            hparam_in_range("n_audio_head", hp.n_audio_head, 1, 1024) &&
            hparam_in_range("n_audio_layer", hp.n_audio_layer, 0, 1024) &&
            hparam_in_range("n_text_ctx", hp.n_text_ctx, 1, 1 << 14) &&
            hparam_in_range("n_text_state", hp.n_text_state, 1, 1 << 14) &&
            hparam_in_range("n_text_head", hp.n_text_head, 1, 1024) &&
            hparam_in_range("n_text_layer", hp.n_text_layer, 0, 1024) && hparam_in_range("n_mels", hp.n_mels, 1, 4096);
  if (!ok) return false;
  // a state keeps logits for every text position (real models: 23 M); sizes past this would
  // ask for tens of gigabytes when the state is made
  constexpr uint64_t kMostLogits = uint64_t{1} << 28;
  // Each factor can pass its own range while the product does not: 2^20 tokens times 2^14
  // positions is 2^34, far above the limit of 2^28. The operands are widened to 64 bits first,
  // since that product would overflow int32_t.
  if (uint64_t(hp.n_vocab) * uint64_t(hp.n_text_ctx) > kMostLogits) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (n_vocab %d x n_text_ctx %d logits are more than %" PRIu64 ")\n",
              kLoad, hp.n_vocab, hp.n_text_ctx, kMostLogits);
    return false;
  }
  if (hp.n_audio_state % hp.n_audio_head != 0 || hp.n_text_state % hp.n_text_head != 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (state width not a multiple of the head count)\n", kLoad);
    return false;
  }
  // the cross-attention store is sized by the decoder's width and filled with the encoder's
  if (hp.n_audio_state != hp.n_text_state) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (n_audio_state %d differs from n_text_state %d)\n", kLoad,
              hp.n_audio_state, hp.n_text_state);
    return false;
  }
  // A row of a quantised tensor consists of whole blocks, and block weights have rows of n or 4n
  // elements, so checking n covers both. With a block of 32, a width of 384 passes as 12 blocks
  // and 400 is refused. Plain float types have a block of 1 and pass at any width.
  const int64_t blck = ggml_blck_size(wtype);
  if (hp.n_audio_state % blck != 0 || hp.n_text_state % blck != 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (widths are not a multiple of the %s block of %" PRId64 ")\n",
              kLoad, ggml_type_name(wtype), blck);
    return false;
  }
  return true;
}

// The weight slot of a block tensor kind; cross selects the cross-attention tensors.
ggml_tensor** layer_slot(whisper_layer& l, int kind, bool cross) {
  if (cross) {
    switch (kind) {
      case 17:
        return &l.c_ln_w;
      case 18:
        return &l.c_ln_b;
      case 19:
        return &l.c_q_w;
      case 20:
        return &l.c_q_b;
      case 21:
        return &l.c_k_w;
      case 22:
        return &l.c_v_w;
      case 23:
        return &l.c_v_b;
      case 24:
        return &l.c_o_w;
      case 25:
        return &l.c_o_b;
    }
    return nullptr;
  }
  switch (kind) {
    case 11:
      return &l.mlp_ln_w;
    case 12:
      return &l.mlp_ln_b;
    case 13:
      return &l.mlp_0_w;
    case 14:
      return &l.mlp_0_b;
    case 15:
      return &l.mlp_1_w;
    case 16:
      return &l.mlp_1_b;
    case 17:
      return &l.attn_ln_w;
    case 18:
      return &l.attn_ln_b;
    case 19:
      return &l.q_w;
    case 20:
      return &l.q_b;
    case 21:
      return &l.k_w;
    case 22:
      return &l.v_w;
    case 23:
      return &l.v_b;
    case 24:
      return &l.o_w;
    case 25:
      return &l.o_b;
  }
  return nullptr;
}

// Type and extents of a tensor kind in a block of width n.
ggml_tensor* new_block_tensor(ggml_context* ctx, int kind, int64_t n, ggml_type wtype) {
  switch (kind) {
    case 13:
      return ggml_new_tensor_2d(ctx, wtype, n, 4 * n);
    case 14:
      return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * n);
    case 15:
      return ggml_new_tensor_2d(ctx, wtype, 4 * n, n);
    case 19:
    case 21:
    case 22:
    case 24:
      return ggml_new_tensor_2d(ctx, wtype, n, n);
    default:
      return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
  }
}

using buft_list_t = std::vector<std::pair<ggml_backend_dev_t, ggml_backend_buffer_type_t>>;

// Builds the candidates in order of preference, since placement takes the first that fits: the
// chosen GPU, then the CPU's extra buffer types, then the plain CPU buffer. The plain one accepts
// any weight, so it has to stay last or the extra types would never be reached.
buft_list_t make_buft_list(const whisper_context_options& params) {
  buft_list_t list;
  if (params.use_gpu && ggml_backend_dev_count() > 0) {
    int cnt = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      const auto type = ggml_backend_dev_type(dev);
      if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
      // gpu_device counts GPU and integrated GPU devices only, not positions in ggml's device
      // list. With devices CPU, GPU A, GPU B and gpu_device = 1, A is passed at cnt 0 and B is
      // taken at cnt 1. An index beyond the last GPU, or a negative one, adds no GPU and leaves
      // the CPU entries.
      if (cnt == params.gpu_device) {
        if (auto buft = ggml_backend_dev_buffer_type(dev)) list.emplace_back(dev, buft);
      }
      if (++cnt > params.gpu_device) break;
    }
  }
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu) {
    auto* reg = ggml_backend_dev_backend_reg(cpu);
    // The extra buffer types are looked up by name at run time because a CPU backend need not
    // provide them. The returned array ends with a null entry.
    auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (get_extra) {
      for (auto* b = get_extra(cpu); b && *b; ++b) list.emplace_back(cpu, *b);
    }
    list.emplace_back(cpu, ggml_backend_cpu_buffer_type());
  }
  return list;
}

// Whether the candidate can hold weight w consumed by op.
bool weight_fits(ggml_tensor* w, ggml_op op, ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft,
                 int64_t n_audio_ctx) {
  const auto type = ggml_backend_dev_type(dev);
  // GPUs and the plain CPU buffer are accepted without a probe. What remains are the CPU's extra
  // types, which may support an operation only for certain weight types and shapes, so these are
  // asked below.
  if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  if (type == GGML_BACKEND_DEVICE_TYPE_CPU && buft == ggml_backend_cpu_buffer_type()) return true;
  // A probe is built for these two operations only; a weight feeding any other, such as a norm or
  // a bias, falls through to the next candidate.
  if (op != GGML_OP_MUL_MAT && op != GGML_OP_GET_ROWS) return false;
  // Room for two tensor headers: the other operand and the result. The last field is no_alloc, so
  // the probe holds shapes and no data.
  ggml_init_params ip = {2 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* probe = ggml_init(ip);
  if (!probe) return false;
  ggml_tensor* op_tensor = nullptr;
  if (op == GGML_OP_MUL_MAT) {
    ggml_tensor* b = ggml_new_tensor_4d(probe, GGML_TYPE_F32, w->ne[0], n_audio_ctx, w->ne[2], w->ne[3]);
    op_tensor = ggml_mul_mat(probe, w, b);
  } else {
    ggml_tensor* i = ggml_new_tensor_1d(probe, GGML_TYPE_I32, 8);
    op_tensor = ggml_get_rows(probe, w, i);
  }
  GGML_ASSERT(w->buffer == nullptr);
  // The backend judges the operation by the buffer type its weight lives in, so w briefly gets an
  // empty buffer of the candidate type. It must be detached again before returning: the same w is
  // offered to the next candidate, and the assertion above requires it to be unbound.
  w->buffer = ggml_backend_buft_alloc_buffer(buft, 0);
  const bool ok = ggml_backend_dev_supports_op(dev, op_tensor);
  ggml_backend_buffer_free(w->buffer);
  w->buffer = nullptr;
  ggml_free(probe);
  return ok;
}

// The header: magic, shape, weight type and the size class named in the log.
bool read_header(Input& in, whisper_context& wctx) {
  auto& model = wctx.model;
  auto& hp = model.hparams;
  uint32_t magic = 0;
  if (!in.value(magic)) return false;
  if (magic != kMagic) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model data (bad magic)\n", kLoad);
    return false;
  }

  // The order of this array is the order of the fields on disk, so entries must not be rearranged.
  int32_t* fields[] = {&hp.n_vocab,       &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                       &hp.n_audio_layer, &hp.n_text_ctx,  &hp.n_text_state,  &hp.n_text_head,
                       &hp.n_text_layer,  &hp.n_mels,      &hp.ftype};
  for (int32_t* f : fields)
    if (!in.value(*f)) return false;

  std::string suffix;
  // The size class follows from the encoder depth alone and serves as a label here; an unlisted
  // depth gets class 0 and still loads if the later checks pass.
  switch (hp.n_audio_layer) {
    case 4:
      model.size_class = 1;
      break;
    case 6:
      model.size_class = 2;
      break;
    case 12:
      model.size_class = 3;
      break;
    case 24:
      model.size_class = 4;
      break;
    case 32:
      model.size_class = 5;
      if (hp.n_vocab == 51866) suffix = " v3";
      break;
    default:
      model.size_class = 0;
  }

  // The field packs two numbers: a stored 2007 gives qntvr 2 and ftype 7. The split has to come
  // before the type lookup, which would refuse 2007 as out of range. A negative value stays
  // negative or becomes 0 under %, and the negative ones are refused by the lookup.
  const int32_t qntvr = hp.ftype / 1000;
  hp.ftype %= 1000;
  if (!ftype_to_type(hp.ftype, wctx.wtype)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (bad ftype value %d)\n", kLoad, hp.ftype);
    return false;
  }

  // The fields are logged before check_hparams runs, so the log shows the whole header even when
  // one of its values is then rejected.
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_vocab       = %d\n", kLoad, hp.n_vocab);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_audio_ctx   = %d\n", kLoad, hp.n_audio_ctx);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_audio_state = %d\n", kLoad, hp.n_audio_state);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_audio_head  = %d\n", kLoad, hp.n_audio_head);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_audio_layer = %d\n", kLoad, hp.n_audio_layer);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_text_ctx    = %d\n", kLoad, hp.n_text_ctx);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_text_state  = %d\n", kLoad, hp.n_text_state);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_text_head   = %d\n", kLoad, hp.n_text_head);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_text_layer  = %d\n", kLoad, hp.n_text_layer);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_mels        = %d\n", kLoad, hp.n_mels);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: ftype         = %d\n", kLoad, hp.ftype);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: qntvr         = %d\n", kLoad, qntvr);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: type          = %d (%s%s)\n", kLoad, model.size_class,
            sonus::whisper_model_size_names().at(model.size_class).c_str(), suffix.c_str());
  return check_hparams(hp, wctx.wtype);
}

bool read_mel_filters(Input& in, const whisper_hyperparams& hp, whisper_mel_filters& f) {
  // Depends on a header that has passed check_hparams: requiring n_mel to equal n_mels also bounds
  // it to 1..4096. Together with the cap on n_fft this keeps the product small enough for the size
  // arithmetic below.
  if (!in.value(f.n_mel) || !in.value(f.n_fft)) return false;
  if (f.n_mel != hp.n_mels || f.n_fft < 1 || f.n_fft > WHISPER_N_FFT) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (mel filters of %d x %d for %d mel bands)\n", kLoad, f.n_mel,
              f.n_fft, hp.n_mels);
    return false;
  }
  // The bank is stored as n_mel * n_fft consecutive 32-bit floats and read in one go. The size
  // test precedes resize so that a truncated file does not cause the allocation.
  const uint64_t n = static_cast<uint64_t>(f.n_mel) * static_cast<uint64_t>(f.n_fft);
  if (!in.fits(n * sizeof(float), "the mel filter bank")) return false;
  f.data.resize(n);
  return in.read(f.data.data(), n * sizeof(float));
}

// The name of an id the file's vocabulary list does not reach.
std::string added_token_name(const whisper_vocabulary& vocab, int i) {
  if (i > vocab.beg) return "[_TT_" + std::to_string(i - vocab.beg) + "]";
  const std::pair<whisper_token_id, const char*> roles[] = {
      {vocab.eot, "[_EOT_]"},   {vocab.sot, "[_SOT_]"},   {vocab.translate, "[_TRANSLATE_]"},
      {vocab.transcribe, "[_TRANSCRIBE_]"},                {vocab.solm, "[_SOLM_]"},
      {vocab.prev, "[_PREV_]"}, {vocab.nosp, "[_NOSP_]"}, {vocab.not_, "[_NOT_]"},
      {vocab.beg, "[_BEG_]"}};
  for (const auto& [id, name] : roles)
    if (i == id) return name;
  // Language ids follow sot directly, so sot + 1 maps to language index 0. An index without a code
  // falls through to the generic name instead of building a string from a null pointer.
  if (i > vocab.sot && i <= vocab.sot + vocab.num_languages() &&
      sonus::whisper_language_code(i - vocab.sot - 1) != nullptr)
    return std::string("[_LANG_") + sonus::whisper_language_code(i - vocab.sot - 1) + "]";
  return "[_extra_token_" + std::to_string(i) + "]";
}

// The token list, the special ids of the vocabulary size, and names for the ids past the
// list. Every special id must index the embedding, whose get-rows stops the process
// otherwise.
bool read_vocabulary(Input& in, const whisper_hyperparams& hp, whisper_vocabulary& vocab) {
  int32_t n_vocab = 0;
  if (!in.value(n_vocab)) return false;
  // The list may be shorter than n_vocab, and the gap is filled with made-up names below. It may
  // not be longer, because id_to_token is sized by the header and indexed by the list position.
  if (n_vocab < 0 || n_vocab > hp.n_vocab) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (vocabulary of %d entries for n_vocab = %d)\n", kLoad, n_vocab,
              hp.n_vocab);
    return false;
  }
  // A lower bound only: each entry needs at least its four-byte length. The text of an entry is
  // checked separately once its length is known.
  if (!in.fits(static_cast<uint64_t>(n_vocab) * sizeof(uint32_t), "the vocabulary")) return false;
  vocab.id_to_token.assign(static_cast<size_t>(hp.n_vocab), std::string());
  vocab.token_to_id.reserve(static_cast<size_t>(hp.n_vocab));
  std::string word;
  word.reserve(128);
  for (int i = 0; i < n_vocab; ++i) {
    uint32_t len = 0;
    if (!in.value(len)) return false;
    if (len > static_cast<uint32_t>(kMaxTokenBytes)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (token %d is %u bytes long)\n", kLoad, i, len);
      return false;
    }
    if (!in.fits(len, "a vocabulary entry")) return false;
    word.assign(len, '\0');
    if (!in.read(word.data(), len)) return false;
    // If two entries have the same text, token_to_id keeps the later id, while id_to_token keeps
    // the text under both.
    vocab.token_to_id[word] = i;
    vocab.id_to_token[static_cast<size_t>(i)] = word;
  }
  vocab.n_vocab = hp.n_vocab;
  // The member values are offsets for a vocabulary of 51864 and are moved to fit this one. eot and
  // sot move by one whatever the size, whereas the ids after the languages move by the size
  // difference: 1 for 51865 and 2 for 51866. n_vocab has to be set first, since the shift is
  // computed from it.
  if (vocab.is_multilingual()) {
    vocab.eot++;
    vocab.sot++;
    const int dt = vocab.n_vocab - 51864;
    vocab.translate += dt;
    vocab.transcribe += dt;
    vocab.solm += dt;
    vocab.prev += dt;
    vocab.nosp += dt;
    vocab.not_ += dt;
    vocab.beg += dt;
  }
  // Taken after the shift, so the largest id actually in use is tested. This also makes sure that
  // the names added below reach every special id that the file's list omits.
  const whisper_token_id last_special = std::max({vocab.eot, vocab.sot, vocab.translate, vocab.transcribe, vocab.solm,
                                                  vocab.prev, vocab.nosp, vocab.not_, vocab.beg});
  if (last_special >= vocab.n_vocab) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: invalid model (special token %d is outside n_vocab = %d)\n", kLoad,
              last_special, vocab.n_vocab);
    return false;
  }
  if (n_vocab < hp.n_vocab) {
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: adding %d extra tokens\n", kLoad, hp.n_vocab - n_vocab);
    for (int i = n_vocab; i < hp.n_vocab; ++i) {
      std::string& name = vocab.id_to_token[static_cast<size_t>(i)];
      name = added_token_name(vocab, i);
      vocab.token_to_id[name] = i;
    }
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: n_langs       = %d\n", kLoad, vocab.num_languages());
  return true;
}

// Creates the weight tensors, each in a context of the first buffer type that can run the
// operation it feeds.
class WeightPlacer {
 public:
  explicit WeightPlacer(whisper_context& wctx)
      : wctx_(wctx),
        model_(wctx.model),
        buft_list_(make_buft_list(wctx.params)),
        n_tensors_(25 + 15 * static_cast<size_t>(model_.hparams.n_audio_layer) +
                   24 * static_cast<size_t>(model_.hparams.n_text_layer)) {}
  WeightPlacer(const WeightPlacer&) = delete;
  WeightPlacer& operator=(const WeightPlacer&) = delete;
  ~WeightPlacer() {
    if (scratch_) ggml_free(scratch_);
  }

  // Call once per object, after the header has been checked. The layer lists get their final size
  // before any slot in them is filled. On failure the contexts made so far stay registered with
  // the model, and whisper_context_free releases them.
  bool place_all() {
    ggml_init_params scratch_params = {n_tensors_ * ggml_tensor_overhead(), nullptr, true};
    scratch_ = ggml_init(scratch_params);
    if (!scratch_) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to create ggml context\n", kLoad);
      return false;
    }
    const auto& hp = model_.hparams;
    model_.layers_encoder.resize(static_cast<size_t>(hp.n_audio_layer));
    model_.layers_decoder.resize(static_cast<size_t>(hp.n_text_layer));
    return place_encoder() && place_decoder();
  }

  // The buffer types in use and the context of each.
  const std::map<ggml_backend_buffer_type_t, ggml_context*>& contexts() const { return ctx_map_; }

 private:
  bool place_encoder() {
    const auto& hp = model_.hparams;
    const int64_t na = hp.n_audio_state;
    // The convolution kernels never take a quantised type: their rows are 3 elements long, too
    // short for a quantisation block. So a quantised model stores them as F16, as an F16 model
    // does, and only an F32 model keeps F32.
    const ggml_type ctype = wctx_.wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const auto& names = sonus::whisper_weight_names().at(sonus::kWhisperEncoder);
    for (const auto& [kind, pattern] : names) {
      // Kinds below 11 occur once per model and are placed here; those from 11 up repeat in each
      // block and are left to the loop below, where the layer number completes the name.
      if (kind >= 11) continue;
      ggml_tensor* meta = nullptr;
      ggml_tensor** slot = nullptr;
      switch (kind) {
        case 0:
          meta = ggml_new_tensor_2d(scratch_, GGML_TYPE_F32, na, hp.n_audio_ctx);
          slot = &model_.e_pe;
          break;
        case 3:
          meta = ggml_new_tensor_1d(scratch_, GGML_TYPE_F32, na);
          slot = &model_.e_ln_w;
          break;
        case 5:
          meta = ggml_new_tensor_3d(scratch_, ctype, 3, hp.n_mels, na);
          slot = &model_.e_conv_1_w;
          break;
        case 6:
          meta = ggml_new_tensor_2d(scratch_, GGML_TYPE_F32, 1, na);
          slot = &model_.e_conv_1_b;
          break;
        case 7:
          meta = ggml_new_tensor_3d(scratch_, ctype, 3, na, na);
          slot = &model_.e_conv_2_w;
          break;
        case 8:
          meta = ggml_new_tensor_2d(scratch_, GGML_TYPE_F32, 1, na);
          slot = &model_.e_conv_2_b;
          break;
        case 10:
          meta = ggml_new_tensor_1d(scratch_, GGML_TYPE_F32, na);
          slot = &model_.e_ln_b;
          break;
        default:
          continue;
      }
      if (!(*slot = place(meta, kind, pattern, -1))) return false;
    }
    for (int l = 0; l < hp.n_audio_layer; ++l) {
      for (const auto& [kind, pattern] : names) {
        if (kind < 11) continue;
        ggml_tensor** slot = layer_slot(model_.layers_encoder[l], kind, false);
        if (!(*slot = place(new_block_tensor(scratch_, kind, na, wctx_.wtype), kind, pattern, l))) return false;
      }
    }
    return true;
  }

  bool place_decoder() {
    const auto& hp = model_.hparams;
    const int64_t nt = hp.n_text_state;
    const auto& names = sonus::whisper_weight_names();
    for (const auto& [kind, pattern] : names.at(sonus::kWhisperDecoder)) {
      if (kind >= 11) continue;
      ggml_tensor* meta = nullptr;
      ggml_tensor** slot = nullptr;
      switch (kind) {
        case 1:
          meta = ggml_new_tensor_2d(scratch_, GGML_TYPE_F32, nt, hp.n_text_ctx);
          slot = &model_.d_pe;
          break;
        case 2:
          // The token embedding has one row of nt elements per token id, n_vocab rows in total,
          // and takes the file's weight type, unlike the position table above.
          meta = ggml_new_tensor_2d(scratch_, wctx_.wtype, nt, hp.n_vocab);
          slot = &model_.d_te;
          break;
        case 3:
          meta = ggml_new_tensor_1d(scratch_, GGML_TYPE_F32, nt);
          slot = &model_.d_ln_w;
          break;
        case 4:
          meta = ggml_new_tensor_1d(scratch_, GGML_TYPE_F32, nt);
          slot = &model_.d_ln_b;
          break;
        default:
          continue;
      }
      if (!(*slot = place(meta, kind, pattern, -1))) return false;
    }
    for (int l = 0; l < hp.n_text_layer; ++l) {
      // Each decoder block is filled in two passes over separate name tables that share kind
      // numbers; the part decides which set of members layer_slot returns. Using nt for the
      // cross-attention matrices is valid because check_hparams demands equal encoder and decoder
      // widths.
      for (int part : {sonus::kWhisperDecoder, sonus::kWhisperCrossAttention}) {
        for (const auto& [kind, pattern] : names.at(part)) {
          if (kind < 11) continue;
          ggml_tensor** slot = layer_slot(model_.layers_decoder[l], kind, part == sonus::kWhisperCrossAttention);
          if (!(*slot = place(new_block_tensor(scratch_, kind, nt, wctx_.wtype), kind, pattern, l))) return false;
        }
      }
    }
    return true;
  }

  // Picks the first fitting buffer type, creates its context on first use and registers the copy
  // under its final name. Returns nullptr after logging, which stops the whole placement. A layer
  // of -1 marks a weight outside the blocks, whose pattern is used as the name unchanged.
  ggml_tensor* place(ggml_tensor* meta, int kind, const std::string& pattern, int layer) {
    const ggml_op op = sonus::whisper_weight_ops().at(kind);
    ggml_backend_buffer_type_t chosen = nullptr;
    for (const auto& [dev, buft] : buft_list_) {
      if (weight_fits(meta, op, dev, buft, model_.hparams.n_audio_ctx)) {
        chosen = buft;
        break;
      }
    }
    if (!chosen) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to find a compatible buffer type for tensor %s\n", kLoad,
                pattern.c_str());
      return nullptr;
    }
    // A reference into the map: a new key starts as null, and the context made below is stored
    // through it. Each context has room for the full tensor count, because all weights may land in
    // the same buffer type.
    ggml_context*& target = ctx_map_[chosen];
    if (!target) {
      ggml_init_params p = {n_tensors_ * ggml_tensor_overhead(), nullptr, true};
      target = ggml_init(p);
      if (!target) {
        sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to create ggml context\n", kLoad);
        return nullptr;
      }
      // Registration hands the context to the model, which is why the destructor frees the scratch
      // context only.
      model_.ctxs.push_back(target);
    }
    // Copies type and shape, not data; the tensor has no memory until allocate_weights runs.
    ggml_tensor* t = ggml_dup_tensor(target, meta);
    const std::string name = layer < 0 ? pattern : sonus_format_string(pattern.c_str(), layer);
    ggml_set_name(t, name.c_str());
    // read_tensor_record finds its target through this map, so the name must match the file's
    // record byte for byte.
    model_.tensors[name] = t;
    return t;
  }

  whisper_context& wctx_;
  whisper_weights& model_;
  const buft_list_t buft_list_;
  const size_t n_tensors_;
  ggml_context* scratch_ = nullptr;
  std::map<ggml_backend_buffer_type_t, ggml_context*> ctx_map_;
};

// One buffer per buffer type, zeroed: weights the file leaves out read as zero, never as
// stale memory. Weights beyond what the file can hold are not allocated: a few bytes of
// header must not size gigabytes. A smaller model may lack tensors (the count check of the
// records reports it, and a file without any is a zero-weight model for tests).
bool allocate_weights(const Input& in, const WeightPlacer& placer, whisper_weights& model) {
  uint64_t total = 0;
  for (const auto& [name, t] : model.tensors) total += ggml_nbytes(t);
  const int64_t rem = in.remaining();
  // The allowance is the larger of the bytes left and 1 GiB. With 100 bytes left, 500 MB of
  // weights are still allocated, while 3 GB are refused. A source of unknown length skips this
  // limit.
  if (rem >= 0 && total > std::max<uint64_t>(static_cast<uint64_t>(rem), kMaxUnbackedBytes)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: the weights need %" PRIu64 " bytes but the file has %" PRId64 " left\n", kLoad,
              total, rem);
    return false;
  }
  for (const auto& [buft, ctx] : placer.contexts()) {
    // Allocation binds the tensors of the context to the buffer, so it must precede the reading of
    // records, which looks at tensor->buffer. The buffer joins the model's list for later release.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (!buf) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to allocate the %s weight buffer\n", kLoad,
                ggml_backend_buft_name(buft));
      return false;
    }
    ggml_backend_buffer_clear(buf, 0);
    model.buffers.push_back(buf);
    sonus_log(GGML_LOG_LEVEL_INFO, "%s: %12s total size = %8.2f MB\n", kLoad, ggml_backend_buffer_name(buf),
              ggml_backend_buffer_get_size(buf) / 1e6);
  }
  return true;
}

// One tensor record: header, name, then the data into the tensor of that name once its
// shape, type and size agree. 1 read, 0 at the end of the file, -1 on failure.
int read_tensor_record(whisper_model_reader& reader, Input& in, whisper_weights& model, std::vector<char>& staging,
                       std::string& name, size_t& nbytes) {
  int32_t head[3];
  // Bypasses Input::read, which would report the normal end of the file as an error. Zero bytes
  // count as the end only if the source confirms it; a partly read header is a truncated file.
  const size_t got = reader.read(reader.context, head, sizeof head);
  if (got == 0 && reader.eof(reader.context)) return 0;
  if (got != sizeof head) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unexpected end of model file\n", kLoad);
    return -1;
  }
  const int32_t n_dims = head[0], length = head[1], ttype = head[2];
  // The cast folds two tests into one: -1 becomes 4294967295 and fails like any count above 4.
  // This protects ne, which has four entries.
  if (static_cast<uint32_t>(n_dims) > 4) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor has invalid n_dims = %d\n", kLoad, n_dims);
    return -1;
  }
  int32_t ne[4] = {1, 1, 1, 1};
  int64_t nelements = 1;
  for (int i = 0; i < n_dims; ++i) {
    if (!in.value(ne[i])) return -1;
    // The division tests for overflow before multiplying, and the zero test keeps it from dividing
    // by zero. An extent of 0 is let through here and fails the element count comparison later, as
    // the model's own tensors are not empty.
    if (ne[i] < 0 || (ne[i] != 0 && nelements > std::numeric_limits<int64_t>::max() / ne[i])) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor has invalid extent %d\n", kLoad, ne[i]);
      return -1;
    }
    nelements *= ne[i];
  }
  if (length < 0 || length > kMaxNameBytes || !in.fits(static_cast<uint64_t>(length), "a tensor name")) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor has invalid name length %d\n", kLoad, length);
    return -1;
  }
  name.assign(static_cast<size_t>(length), '\0');
  if (!in.read(name.data(), name.size())) return -1;
  auto it = model.tensors.find(name);
  if (it == model.tensors.end()) {
    // An unknown name is arbitrary file content, so it is made printable for the log. Later
    // messages can print the name directly, since it then equals a key built by place().
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: unknown tensor '%s' in model file\n", kLoad, sonus_printable(name).c_str());
    return -1;
  }
  ggml_tensor* tensor = it->second;
  if (ggml_nelements(tensor) != nelements) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor '%s' has wrong size in model file\n", kLoad, name.c_str());
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", kLoad, ne[0], ne[1], ne[2],
              static_cast<int>(tensor->ne[0]), static_cast<int>(tensor->ne[1]), static_cast<int>(tensor->ne[2]));
    return -1;
  }
  // Equal element counts do not settle the shape: 384 x 1500 and 1500 x 384 both hold 576000. The
  // fourth extent needs no test of its own, because it follows from the equal count once the first
  // three agree.
  if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1] || tensor->ne[2] != ne[2]) {
    sonus_log(GGML_LOG_LEVEL_ERROR,
              "%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n", kLoad,
              name.c_str(), ne[0], ne[1], ne[2], static_cast<int>(tensor->ne[0]), static_cast<int>(tensor->ne[1]),
              static_cast<int>(tensor->ne[2]));
    return -1;
  }
  // The bounds come first so that the cast yields a valid enumerator. A type that ggml no longer
  // supports has a block size of 0 and is refused as well.
  if (ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(ttype)) <= 0) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor '%s' has invalid type %d\n", kLoad, name.c_str(), ttype);
    return -1;
  }
  const size_t bpe = ggml_type_size(static_cast<ggml_type>(ttype));
  // Compares the size implied by the record's type with what the tensor occupies. For an F16
  // tensor of 1000 elements, an F32 record gives 4000 bytes against 2000 and is refused.
  if (static_cast<size_t>(nelements) * bpe / static_cast<size_t>(ggml_blck_size(tensor->type)) != ggml_nbytes(tensor)) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", kLoad,
              name.c_str(), static_cast<size_t>(nelements) * bpe, ggml_nbytes(tensor));
    return -1;
  }
  nbytes = ggml_nbytes(tensor);
  if (!in.fits(nbytes, "tensor data")) return -1;
  // Host memory is filled directly. Other buffers go through staging and the backend's own setter,
  // which can transfer or rearrange the data. staging only grows, so it is reused between records
  // at the size of the largest tensor seen.
  if (ggml_backend_buffer_is_host(tensor->buffer)) return in.read(tensor->data, nbytes) ? 1 : -1;
  staging.resize(std::max(staging.size(), nbytes));
  if (!in.read(staging.data(), nbytes)) return -1;
  ggml_backend_tensor_set(tensor, staging.data(), 0, nbytes);
  return 1;
}

// The tensor records to the end of the file: all of the model's tensors, or none at all.
bool read_tensor_records(whisper_model_reader& reader, Input& in, whisper_weights& model) {
  size_t total_size = 0;
  // A set of names rather than a counter, so a repeated record cannot make up for a missing one.
  // The later record overwrites the data of the earlier.
  std::set<std::string> loaded;
  std::vector<char> staging;
  std::string name;
  while (true) {
    size_t nbytes = 0;
    const int got = read_tensor_record(reader, in, model, staging, name, nbytes);
    if (got < 0) return false;
    if (got == 0) break;
    total_size += nbytes;
    loaded.insert(name);
  }
  model.n_loaded = static_cast<int>(loaded.size());
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: model size    = %7.2f MB\n", kLoad, total_size / 1e6);
  // A file without records is accepted and runs on the zeros written by allocate_weights, while
  // any partial set is refused.
  if (model.n_loaded == 0) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: WARN no tensors loaded from model file - assuming empty model for testing\n",
              kLoad);
  } else if (static_cast<size_t>(model.n_loaded) != model.tensors.size()) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", kLoad,
              model.tensors.size(), model.n_loaded);
    return false;
  }
  return true;
}

// The steps depend on each other and on the position in the source. The header supplies the limits
// for the filters and the vocabulary, and its shape drives the placement; allocation then gives
// the placed tensors memory, and the records fill it. A failing step ends the load at once and
// leaves a partial context for the caller to free.
bool model_load(whisper_model_reader& reader, whisper_context& wctx) {
  Input in{reader};
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: loading model\n", kLoad);
  const int64_t t_start_us = ggml_time_us();
  auto& model = wctx.model;
  if (!read_header(in, wctx) || !read_mel_filters(in, model.hparams, model.filters) ||
      !read_vocabulary(in, model.hparams, wctx.vocab))
    return false;
  WeightPlacer placer(wctx);
  if (!placer.place_all() || !allocate_weights(in, placer, model) || !read_tensor_records(reader, in, model))
    return false;
  // Marks the buffers as weights once they are filled, which lets ggml's scheduler prefer to run
  // an operation where its weights are.
  for (auto* buf : model.buffers) ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  wctx.load_time_us = ggml_time_us() - t_start_us;
  return true;
}

// State behind the reader callbacks below. A size of -1 means that the length is unknown, as for a
// pipe.
struct FileSource {
  std::FILE* f = nullptr;
  int64_t size = -1;
};

// The element size is 1, so fread returns a byte count, which is what the callers compare with.
size_t file_read(void* c, void* dst, size_t n) { return std::fread(dst, 1, n, static_cast<FileSource*>(c)->f); }
// feof turns true only after a read has hit the end, so this is meaningful after a short read and
// not before one.
bool file_eof(void* c) { return std::feof(static_cast<FileSource*>(c)->f) != 0; }
// Clearing f makes a second call do nothing, which matters because both the loader and the
// function that opened the file close it.
void file_close(void* c) {
  auto* s = static_cast<FileSource*>(c);
  if (s->f) std::fclose(s->f);
  s->f = nullptr;
}
int64_t file_remaining(void* c) {
  auto* s = static_cast<FileSource*>(c);
  if (s->size < 0 || !s->f) return -1;
  const long pos = std::ftell(s->f);
  // A failing ftell is reported as unknown. The clamp covers a file that grew after its size was
  // taken, where the position can pass the recorded size.
  return pos < 0 ? -1 : std::max<int64_t>(0, s->size - pos);
}

}  // namespace

// Flash attention is on by default, and it rules out token timestamps by DTW: a caller who sets
// dtw_token_timestamps must also clear flash_attn, or the request is dropped with a warning when
// the model is loaded.
whisper_context_options whisper_context_options_default() {
  whisper_context_options o{};
  o.use_gpu = true;
  o.flash_attn = true;
  o.gpu_device = 0;
  o.dtw_token_timestamps = false;
  o.dtw_aheads_preset = DTW_AHEADS_NONE;
  o.dtw_n_top = -1;
  o.dtw_aheads = {0, nullptr};
  o.dtw_work_bytes = 128u * 1024 * 1024;
  return o;
}

// Closes the reader on every path after the null check, whether or not the load succeeds, so the
// caller must not read from it afterwards. The context is returned without a state. params is a
// private copy, so turning off an unsupported option does not affect the caller's.
whisper_context* whisper_init_with_params_no_state(whisper_model_reader* reader, whisper_context_options params) {
  if (!reader) return nullptr;
  const char* const fn = "whisper_init_with_params_no_state";
  ggml_time_init();
  if (params.flash_attn && params.dtw_token_timestamps) {
    sonus_log(GGML_LOG_LEVEL_WARN, "%s: dtw_token_timestamps is not supported with flash_attn - disabling\n", fn);
    params.dtw_token_timestamps = false;
  }
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: use gpu    = %d\n", fn, params.use_gpu);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: flash attn = %d\n", fn, params.flash_attn);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: gpu_device = %d\n", fn, params.gpu_device);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: dtw        = %d\n", fn, params.dtw_token_timestamps);
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: devices    = %zu\n", fn, ggml_backend_dev_count());
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: backends   = %zu\n", fn, ggml_backend_reg_count());

  whisper_context* ctx = nullptr;
  bool ok = false;
  // ctx is declared outside the block so that the cleanup can reach a partly built context.
  // Catching here turns failed allocations and failed table lookups with at() into a null result,
  // and makes sure that the reader is still closed.
  try {
    ctx = new whisper_context;
    ctx->encoder.reset(new whisper_encoder_stage);
    ctx->load_start_us = ggml_time_us();
    ctx->params = params;
    ok = model_load(*reader, *ctx);
  } catch (const std::bad_alloc&) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: out of memory: the model asks for more memory than the system gives\n", fn);
    ok = false;
  } catch (const std::exception& e) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: %s\n", fn, e.what());
    ok = false;
  }
  reader->close(reader->context);
  if (!ok) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to load model\n", fn);
    whisper_context_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The reader points at src on this function's stack, which works because the source is read and
// closed before the call below returns.
whisper_context* whisper_init_from_file_with_params_no_state(const char* path, whisper_context_options params) {
  const char* const fn = "whisper_init_from_file_with_params_no_state";
  if (!path) return nullptr;
  sonus_log(GGML_LOG_LEVEL_INFO, "%s: loading model from '%s'\n", fn, path);
  FileSource src;
  src.f = std::fopen(path, "rb");
  if (!src.f) {
    sonus_log(GGML_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", fn, path);
    return nullptr;
  }
  struct stat st {};
  // The size is recorded for regular files only, since st_size says nothing about how much a pipe
  // or a device will deliver. For those, the length checks stand aside and short reads do the
  // work.
  if (fstat(fileno(src.f), &st) == 0 && S_ISREG(st.st_mode)) src.size = static_cast<int64_t>(st.st_size);
  whisper_model_reader reader{&src, file_read, file_eof, file_close, file_remaining};
  whisper_context* ctx = whisper_init_with_params_no_state(&reader, params);
  if (ctx) ctx->path_model = path;
  file_close(&src);
  return ctx;
}

// Accepts null and contexts whose load stopped half way, because contexts and buffers enter the
// model's lists as soon as they exist. The tensor pointers held by the model become invalid here.
void whisper_context_free(whisper_context* ctx) {
  if (!ctx) return;
  for (ggml_context* c : ctx->model.ctxs) ggml_free(c);
  for (ggml_backend_buffer_t b : ctx->model.buffers) ggml_backend_buffer_free(b);
  whisper_state_free(ctx->state);
  delete ctx;
}

// Loads the weights and then creates the state, and gives back either a context with both or
// nullptr. When the state cannot be made, the loaded model is released too.
whisper_context* whisper_open_from_file(const char* path, whisper_context_options params) {
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path, params);
  if (!ctx) return nullptr;
  ctx->state = whisper_init_state(ctx);
  if (!ctx->state) {
    whisper_context_free(ctx);
    return nullptr;
  }
  return ctx;
}

int whisper_n_vocab(const whisper_context* ctx) { return ctx ? ctx->vocab.n_vocab : 0; }
// -1 stands for "no context", as it can never be a token id.
whisper_token_id whisper_vocab_eot_id(const whisper_context* ctx) { return ctx ? ctx->vocab.eot : -1; }

// Returns nullptr both for a null context and for an id that has no text. The characters belong to
// the string that was found, not to the caller, so they must not be freed.
const char* whisper_vocab_token_text(const whisper_context* ctx, whisper_token_id id) {
  if (!ctx) return nullptr;
  const std::string* text = ctx->vocab.text_of(id);
  return text ? text->c_str() : nullptr;
}
