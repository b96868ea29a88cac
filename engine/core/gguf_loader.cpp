/*
 * Loads a GGUF file's tensors into backend memory and reads its metadata keys. A load first builds
 * tensor headers without data, then either points them into a mapping of the file or allocates
 * buffers and copies the bytes in; the mapped route hands over to the copying one when it cannot
 * be used. Bounds are checked before tensor bytes are touched. A mapping that backs a buffer is
 * remembered in a table shared by all loads, so finished records must be given back through
 * core_gguf_release_buffers, which frees the buffer and then unmaps the file.
 */
#include "engine/core/gguf_loader.h"

#include <fcntl.h>
#include <ggml-cpu.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/core/sonus_log.h"

namespace {

constexpr const char* kTag = "core_gguf";

// Lines carry the caller's family name, or the loader's own without one.
const char* prefix(const char* tag) { return tag ? tag : kTag; }

// Read by core_gguf_load_weights and again by core_gguf_map_file, so setting it also stops the
// read-only views used for copying. The environment switch in mapping_enabled affects just the
// first.
std::atomic<bool> g_mapping_disabled{false};

// The file views behind buffers of mapped loads: unmapped when their buffer is released.
std::mutex g_views_mutex;
// load_mapped adds an entry and core_gguf_release_buffers takes it out; a buffer without an entry
// owns its memory and has no file behind it.
std::unordered_map<ggml_backend_buffer_t, core_gguf_mapped_file> g_views;

// data_off + off + nbytes <= limit, without wrapping on corrupt offsets.
bool fits(uint64_t data_off, uint64_t off, uint64_t nbytes, uint64_t limit) {
  // Each subtraction follows the test that keeps it from going below zero. With limit 100,
  // data_off 40 and off 50, the remainder is 100 - 40 - 50 = 10, so nbytes may be at most 10.
  if (data_off > limit) return false;
  if (off > limit - data_off) return false;
  return nbytes <= limit - data_off - off;
}

// Where a tensor's bytes lie in the file, relative to the data section.
struct Placement {
  ggml_tensor* tensor;
  size_t offset;
  size_t nbytes;
};

// The metadata context holds the file's tensors in file order, so the i-th tensor is the
// file's tensor i: a name search per tensor would make loading quadratic in their count.
std::vector<Placement> tensor_placements(gguf_context* gguf, ggml_context* ctx) {
  std::vector<Placement> out;
  const int64_t n = gguf_get_n_tensors(gguf);
  out.reserve(static_cast<size_t>(n));
  int64_t id = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t), ++id) {
    const char* name = ggml_get_name(t);
    // The name is still compared at the expected index, and the slow search runs only when the two
    // orders differ. A tensor that the file's table does not list is left out of the result.
    const int64_t at =
        id < n && std::strcmp(gguf_get_tensor_name(gguf, id), name) == 0 ? id : gguf_find_tensor(gguf, name);
    if (at < 0) continue;
    out.push_back({t, gguf_get_tensor_offset(gguf, at), ggml_nbytes(t)});
  }
  return out;
}

// Reads the file's tensor metadata into record.ctx; the GGUF context is returned for offsets.
gguf_context* read_metadata(const char* path, const char* tag, sonus_tensor_map& record) {
  // The first field is no_alloc: tensor headers are created in record.ctx, but no tensor data is
  // read or allocated yet.
  gguf_init_params params{true, &record.ctx};
  gguf_context* gguf = gguf_init_from_file(path, params);
  if (gguf == nullptr || record.ctx == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "failed to load tensor metadata from '%s'", path);
    if (gguf) gguf_free(gguf);
    if (record.ctx) {
      ggml_free(record.ctx);
      record.ctx = nullptr;
    }
    return nullptr;
  }
  return gguf;
}

// A failed query gives zero, which makes the bounds check refuse the tensors instead of letting
// them pass.
uint64_t file_size_of(FILE* f) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Every tensor must lie inside the file before a byte is read: a truncated or corrupt
// model fails here instead of reading past the end.
bool check_file_bounds(const std::vector<Placement>& placements, uint64_t data_off, uint64_t file_size,
                       const char* tag) {
  for (const auto& p : placements) {
    if (!fits(data_off, p.offset, p.nbytes, file_size)) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag),
                     "tensor '%s' lies outside the file (data_off=%zu + off=%zu + nbytes=%zu > file_size=%zu)",
                     ggml_get_name(p.tensor), static_cast<size_t>(data_off), p.offset, p.nbytes,
                     static_cast<size_t>(file_size));
      return false;
    }
  }
  return true;
}

// The same check before any buffer is allocated, against the file on disk: a corrupt
// tensor table must not size an allocation.
bool tensors_inside_file(const char* path, const std::vector<Placement>& placements, uint64_t data_off,
                         const char* tag) {
  // A file that cannot be opened counts as empty and so is refused by the same check, with the
  // same message.
  FILE* f = std::fopen(path, "rb");
  const uint64_t size = f ? file_size_of(f) : 0;
  if (f) std::fclose(f);
  return check_file_bounds(placements, data_off, size, tag);
}

// Uploads every tensor from the view or, without one, by reading the file. False after a
// message when the file is too short or a read comes up short.
bool upload_tensors(const char* path, const char* tag, const std::vector<Placement>& placements, uint64_t data_off,
                    const core_gguf_mapped_file& view) {
  // The bytes are copied out of the view by the time this returns, so the caller can unmap it
  // straight away.
  if (view.mapped) {
    if (!check_file_bounds(placements, data_off, view.size, tag)) return false;
    const auto* base = static_cast<const uint8_t*>(view.address);
    for (const auto& p : placements) {
      if (p.nbytes > 0) ggml_backend_tensor_set(p.tensor, base + data_off + p.offset, 0, p.nbytes);
    }
    return true;
  }
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "cannot open '%s' for fread fallback", path);
    return false;
  }
  bool ok = check_file_bounds(placements, data_off, file_size_of(f), tag);
  // Neighbouring tensors are read in one span: a seek and a read per tensor costs two
  // system calls each, which dominates files of many small tensors.
  constexpr size_t kSpan = size_t{16} << 20;
  std::vector<size_t> order(placements.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted instead of the placements, which are const here. Ascending offsets are what
  // lets neighbours share a read.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return placements[a].offset < placements[b].offset; });
  std::vector<uint8_t> scratch;
  for (size_t i = 0; ok && i < order.size();) {
    const size_t from = placements[order[i]].offset;
    size_t to = from + placements[order[i]].nbytes, j = i + 1;
    // Extends the span while it stays within 16 MiB. Tensors of 10, 4 and 4 MiB in a row give one
    // read of 14 MiB and a second of 4, since the third would make 18. The first tensor of a span
    // is accepted whatever its size, so a larger one is read alone. Padding between tensors is
    // read along and ignored.
    while (j < order.size()) {
      const Placement& next = placements[order[j]];
      const size_t end = std::max(to, next.offset + next.nbytes);
      if (end - from > kSpan) break;
      to = end;
      ++j;
    }
    const uint64_t at = data_off + from;
    // The scratch buffer grows to the largest span and is then reused.
    if (scratch.size() < to - from) scratch.resize(to - from);
    // fseeko takes a signed offset, so a position beyond its range is refused before the cast
    // could turn it negative.
    if (at > static_cast<uint64_t>(LLONG_MAX) || fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fread(scratch.data(), 1, to - from, f) != to - from) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "short read of tensor '%s' from '%s'",
                     ggml_get_name(placements[order[i]].tensor), path);
      ok = false;
      break;
    }
    // Hands out the span's tensors and leaves i at j, which is how the outer loop moves on to the
    // next span.
    for (; i < j; ++i) {
      const Placement& p = placements[order[i]];
      if (p.nbytes > 0) ggml_backend_tensor_set(p.tensor, scratch.data() + (p.offset - from), 0, p.nbytes);
    }
  }
  std::fclose(f);
  return ok;
}

void free_buffer(ggml_backend_buffer_t& b) {
  if (b) {
    ggml_backend_buffer_free(b);
    b = nullptr;
  }
}

// Undoes a load that did not finish. It does not consult g_views, so it suits only records whose
// buffer has no entry there; a completed mapped load needs core_gguf_release_buffers.
void clear_record(sonus_tensor_map& record) {
  free_buffer(record.buffer);
  free_buffer(record.buffer_cpu);
  if (record.ctx) {
    ggml_free(record.ctx);
    record.ctx = nullptr;
  }
  record.tensors.clear();
}

bool mapping_enabled() {
  // Only a value that starts with '0' turns mapping off; unset, empty or anything else leaves it
  // on.
  const char* v = std::getenv("SONUS_GGUF_MMAP");
  return v == nullptr || v[0] != '0';
}

// The result also says who owns what. After Fallback the GGUF context and the record's headers are
// intact for load_legacy; after Loaded or Failed the GGUF context has been freed, and Failed has
// cleared the record too.
enum class MapResult { Loaded, Fallback, Failed };

// The tensors stay where they lie in a copy-on-write view of the file: a CPU buffer over the
// view, or a device buffer made from it when the device takes host memory. The view is
// unmapped when the buffer is released.
MapResult load_mapped(const char* path, ggml_backend_t backend, bool cpu, const char* tag, gguf_context* gguf,
                      sonus_tensor_map& record) {
  core_gguf_mapped_file view = core_gguf_map_file(path, true);
  if (!view.mapped) return MapResult::Fallback;
  const uint64_t data_off = gguf_get_data_offset(gguf);
  const auto placements = tensor_placements(gguf, record.ctx);
  for (const auto& p : placements) {
    // A tensor outside the view is only a warning here, because load_legacy repeats the check and
    // makes the final refusal.
    if (fits(data_off, p.offset, p.nbytes, view.size)) continue;
    if (cpu) {
      sonus_log_from(GGML_LOG_LEVEL_WARN, prefix(tag),
                     "mmap bounds check failed for tensor '%s' (off=%zu + nbytes=%zu > buf_size=%zu) — falling "
                     "back to legacy loader",
                     ggml_get_name(p.tensor), p.offset, p.nbytes,
                     static_cast<size_t>(data_off < view.size ? view.size - data_off : 0));
    } else {
      sonus_log_from(GGML_LOG_LEVEL_WARN, prefix(tag),
                     "GPU mmap bounds check failed for tensor '%s' (data_off=%zu + off=%zu + nbytes=%zu > "
                     "file_size=%zu) — falling back to legacy loader",
                     ggml_get_name(p.tensor), static_cast<size_t>(data_off), p.offset, p.nbytes,
                     static_cast<size_t>(view.size));
    }
    core_gguf_unmap_file(view);
    return MapResult::Fallback;
  }
  const auto size = static_cast<size_t>(view.size);
  // The buffer covers the whole file from the start of the mapping, which is page-aligned, while
  // the data section may begin anywhere. The device call takes the file size a second time as the
  // upper bound for a single tensor.
  ggml_backend_buffer_t buffer =
      cpu ? ggml_backend_cpu_buffer_from_ptr(view.address, size)
          : ggml_backend_dev_buffer_from_host_ptr(ggml_backend_get_device(backend), view.address, size, size);
  if (buffer == nullptr) {
    core_gguf_unmap_file(view);
    // A device may decline host memory, and copying still works then; for the CPU a failure here
    // ends the load.
    if (!cpu) return MapResult::Fallback;
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "failed to wrap mmap in backend buffer");
    gguf_free(gguf);
    clear_record(record);
    return MapResult::Failed;
  }
  auto* base = static_cast<uint8_t*>(view.address) + data_off;
  for (const auto& p : placements) {
    record.tensors[ggml_get_name(p.tensor)] = p.tensor;
    // No bytes move: the tensor's data pointer is set to its place in the view.
    ggml_backend_tensor_alloc(buffer, p.tensor, base + p.offset);
  }
  record.buffer = buffer;
  {
    // From here the view belongs to the table. Freeing the buffer by any route other than
    // core_gguf_release_buffers would leave the file mapped.
    std::lock_guard<std::mutex> lock(g_views_mutex);
    g_views[buffer] = view;
  }
  // The tensors live in record.ctx, so they outlast the GGUF context.
  gguf_free(gguf);
  return MapResult::Loaded;
}

// Whether every tensor's bytes lie inside the file: checked before anything is
// allocated for them, so a small file cannot make the loader reserve gigabytes.
bool tensors_inside_file(const char* path, const gguf_context* gguf) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t data = gguf_get_data_offset(gguf);
  if (data > size) return false;
  // Takes offsets and sizes from the GGUF table itself, so it needs no placements. The test on off
  // comes first so that size - data - off cannot wrap.
  for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
    const uint64_t off = gguf_get_tensor_offset(gguf, i), n = gguf_get_tensor_size(gguf, i);
    if (off > size - data || n > size - data - off) return false;
  }
  return true;
}

bool load_legacy(const char* path, ggml_backend_t backend, const char* tag, gguf_context* gguf,
                 sonus_tensor_map& record) {
  if (!tensors_inside_file(path, gguf)) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "tensor data lies outside the file");
    gguf_free(gguf);
    clear_record(record);
    return false;
  }
  // A file with metadata alone skips the allocation, so its null buffer is not mistaken for a
  // failure and it loads as an empty record.
  const bool has_tensors = ggml_get_first_tensor(record.ctx) != nullptr;
  if (has_tensors) {
    record.buffer = ggml_backend_alloc_ctx_tensors(record.ctx, backend);
    if (record.buffer == nullptr) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "failed to allocate backend buffer");
      gguf_free(gguf);
      clear_record(record);
      return false;
    }
    // The advice is given before the upload first touches the pages, since the kernel picks the
    // page size when a page is faulted in.
    core_buffer_advise_huge_pages(record.buffer);
  }
  const auto placements = tensor_placements(gguf, record.ctx);
  for (const auto& p : placements) record.tensors[ggml_get_name(p.tensor)] = p.tensor;

  // This view is just a source to copy from. If the file cannot be mapped, upload_tensors reads it
  // instead.
  core_gguf_mapped_file view = core_gguf_map_file(path, false);
  const bool ok = upload_tensors(path, tag, placements, gguf_get_data_offset(gguf), view);
  core_gguf_unmap_file(view);
  gguf_free(gguf);
  if (!ok) {
    clear_record(record);
    return false;
  }
  return true;
}

// Places the tensors one after another (each at the backend's alignment) in one new buffer.
bool pack_into_buffer(ggml_backend_t backend, const std::vector<Placement>& list, const char* tag,
                      ggml_backend_buffer_t& out) {
  if (list.empty()) return true;
  const size_t align = ggml_backend_get_alignment(backend);
  std::vector<size_t> offsets;
  size_t offset = 0;
  for (const auto& p : list) {
    // Rounds up to the next multiple of align. With align 32 and sizes 50 and 20, the offsets are
    // 0 and (50 + 31) / 32 · 32 = 64, and the buffer takes 84 bytes.
    offset = (offset + align - 1) / align * align;
    offsets.push_back(offset);
    offset += p.nbytes;
  }
  // The buffer is stored in the caller's record at once, so clear_record can free it if a later
  // step fails.
  out = ggml_backend_alloc_buffer(backend, offset);
  if (out == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "failed to allocate %zu MiB backend buffer", offset >> 20);
    return false;
  }
  auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(out));
  for (size_t i = 0; i < list.size(); ++i) ggml_backend_tensor_alloc(out, list[i].tensor, base + offsets[i]);
  return true;
}

}  // namespace

namespace core_gguf_testing {
void set_mapping_disabled(bool disabled) { g_mapping_disabled = disabled; }
}  // namespace core_gguf_testing

gguf_context* core_gguf_open_metadata(const char* path) {
  // ggml's reader says why a file is no GGUF it can read; its lines belong with ours
  sonus_log_route_ggml();
  // With no context pointer given, no tensor headers are built; the keys and the tensor table can
  // still be queried.
  gguf_init_params params{true, nullptr};
  gguf_context* ctx = path ? gguf_init_from_file(path, params) : nullptr;
  if (ctx == nullptr)
    sonus_log_from(GGML_LOG_LEVEL_ERROR, kTag, "failed to open '%s' for metadata read", path ? path : "");
  return ctx;
}

void core_gguf_free(gguf_context* ctx) {
  if (ctx) gguf_free(ctx);
}

namespace {

// A 64-bit key is read as the 32-bit types are when its value fits in 32 bits, signed or
// unsigned; a larger one is refused (the default, with a message) rather than cut.
bool narrow_wide_value(const gguf_context* ctx, int64_t id, const char* key, uint32_t* out) {
  const bool is_unsigned = gguf_get_kv_type(ctx, id) == GGUF_TYPE_UINT64;
  const uint64_t u = is_unsigned ? gguf_get_val_u64(ctx, id) : 0;
  const int64_t i = is_unsigned ? 0 : gguf_get_val_i64(ctx, id);
  // The accepted range runs from INT32_MIN to UINT32_MAX, so one helper serves both getters: -1
  // passes and becomes the bits of 4294967295, while 5000000000 is refused.
  if (is_unsigned ? u > UINT32_MAX : i < INT32_MIN || i > static_cast<int64_t>(UINT32_MAX)) {
    const std::string value = is_unsigned ? std::to_string(u) : std::to_string(i);
    sonus_log_from(GGML_LOG_LEVEL_WARN, kTag, "key '%s' holds %s, beyond 32 bits; its default is used", key,
                   value.c_str());
    return false;
  }
  *out = is_unsigned ? static_cast<uint32_t>(u) : static_cast<uint32_t>(i);
  return true;
}

}  // namespace

// Narrow signed values are sign-extended before the conversion, so an int8 of -1 reads as
// 4294967295. Floats, booleans and strings are not converted and give the default.
uint32_t core_gguf_get_u32(const gguf_context* ctx, const char* key, uint32_t def) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return def;
  uint32_t wide = def;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT8:
      return gguf_get_val_u8(ctx, id);
    case GGUF_TYPE_INT8:
      return static_cast<uint32_t>(static_cast<int32_t>(gguf_get_val_i8(ctx, id)));
    case GGUF_TYPE_UINT16:
      return gguf_get_val_u16(ctx, id);
    case GGUF_TYPE_INT16:
      return static_cast<uint32_t>(static_cast<int32_t>(gguf_get_val_i16(ctx, id)));
    case GGUF_TYPE_UINT32:
      return gguf_get_val_u32(ctx, id);
    case GGUF_TYPE_INT32:
      return static_cast<uint32_t>(gguf_get_val_i32(ctx, id));
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
      return narrow_wide_value(ctx, id, key, &wide) ? wide : def;
    default:
      return def;
  }
}

int32_t core_gguf_get_i32(const gguf_context* ctx, const char* key, int32_t def) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return def;
  uint32_t wide = 0;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT32:
      // The bits are kept, so a uint32 of 4294967295 comes back as -1.
      return static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    case GGUF_TYPE_INT32:
      return gguf_get_val_i32(ctx, id);
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
      return narrow_wide_value(ctx, id, key, &wide) ? static_cast<int32_t>(wide) : def;
    default:
      return def;
  }
}

float core_gguf_get_f32(const gguf_context* ctx, const char* key, float def) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return def;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_FLOAT32:
      return gguf_get_val_f32(ctx, id);
    case GGUF_TYPE_FLOAT64: {
      const double v = gguf_get_val_f64(ctx, id);
      // a finite value past the float range would become infinite
      if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        sonus_log_from(GGML_LOG_LEVEL_WARN, kTag, "key '%s' holds %g, beyond single precision; its default is used",
                       key, v);
        return def;
      }
      return static_cast<float>(v);
    }
    default:
      return def;
  }
}

bool core_gguf_get_bool(const gguf_context* ctx, const char* key, bool def) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return def;
  return gguf_get_val_bool(ctx, id);
}

std::string core_gguf_get_str(const gguf_context* ctx, const char* key, const char* def) {
  const int64_t id = gguf_find_key(ctx, key);
  // A null default becomes an empty string, because std::string must not be built from a null
  // pointer.
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return def ? def : "";
  return gguf_get_val_str(ctx, id);
}

std::vector<std::string> core_gguf_get_str_array(const gguf_context* ctx, const char* key) {
  std::vector<std::string> out;
  const int64_t id = gguf_find_key(ctx, key);
  // A missing key, another type and an array of zero strings all give an empty list, so a caller
  // cannot tell them apart. The key type is tested before the element type, which may be asked
  // only of arrays.
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
    return out;
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(gguf_get_arr_str(ctx, id, i));
  return out;
}

bool core_gguf_load_weights(const char* path, ggml_backend_t backend, const char* tag, sonus_tensor_map& record) {
  gguf_context* gguf = read_metadata(path, tag, record);
  if (gguf == nullptr) return false;

  // Mapping is tried first. The CPU can use it at all times, a device only when it reports that it
  // can make buffers from host memory; otherwise r stays at Fallback and the file is not mapped in
  // place.
  if (mapping_enabled() && !g_mapping_disabled) {
    MapResult r = MapResult::Fallback;
    const bool cpu = ggml_backend_is_cpu(backend);
    ggml_backend_dev_props props{};
    if (!cpu) ggml_backend_dev_get_props(ggml_backend_get_device(backend), &props);
    if (cpu || props.caps.buffer_from_host_ptr) r = load_mapped(path, backend, cpu, tag, gguf, record);
    if (r == MapResult::Loaded) return true;
    if (r == MapResult::Failed) return false;
  }
  // Reached with mapping off or after Fallback; load_legacy takes over the GGUF context and frees
  // it on each of its paths.
  return load_legacy(path, backend, tag, gguf, record);
}

bool core_gguf_load_weights_split(const char* path, ggml_backend_t gpu, ggml_backend_t cpu, core_gguf_placement is_gpu,
                                  void* data, const char* tag, sonus_tensor_map& record) {
  // The arguments are checked before the metadata is read, so a refused call leaves the record
  // untouched.
  if (gpu == nullptr || cpu == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "load_weights_split requires both gpu and cpu backends");
    return false;
  }
  if (is_gpu == nullptr) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "load_weights_split requires a non-null is_gpu predicate");
    return false;
  }
  gguf_context* gguf = read_metadata(path, tag, record);
  if (gguf == nullptr) return false;

  const auto placements = tensor_placements(gguf, record.ctx);
  std::vector<Placement> on_gpu, on_cpu;
  size_t gpu_bytes = 0, cpu_bytes = 0;
  for (const auto& p : placements) {
    // The predicate sees only the name and the caller's data, and is asked once per tensor. The
    // names are entered in one map whichever side the tensor goes to.
    if (is_gpu(ggml_get_name(p.tensor), data)) {
      on_gpu.push_back(p);
      gpu_bytes += p.nbytes;
    } else {
      on_cpu.push_back(p);
      cpu_bytes += p.nbytes;
    }
    record.tensors[ggml_get_name(p.tensor)] = p.tensor;
  }
  // The order matters: bounds are checked first, so corrupt sizes stop the chain before either
  // buffer is allocated. If the second buffer fails, clear_record frees the first.
  if (!tensors_inside_file(path, placements, gguf_get_data_offset(gguf), tag) ||
      !pack_into_buffer(gpu, on_gpu, tag, record.buffer) || !pack_into_buffer(cpu, on_cpu, tag, record.buffer_cpu)) {
    gguf_free(gguf);
    clear_record(record);
    return false;
  }

  // Tensors are packed per backend, so they cannot stay where they lie in the file; the view
  // serves both uploads and is dropped afterwards.
  core_gguf_mapped_file view = core_gguf_map_file(path, false);
  const bool ok = upload_tensors(path, tag, placements, gguf_get_data_offset(gguf), view);
  core_gguf_unmap_file(view);
  if (!ok) {
    gguf_free(gguf);
    clear_record(record);
    return false;
  }
  sonus_log_from(GGML_LOG_LEVEL_INFO, prefix(tag),
                 "weight residency: gpu=%zu MiB (%zu tensors), cpu=%zu MiB (%zu tensors)", gpu_bytes >> 20,
                 on_gpu.size(), cpu_bytes >> 20, on_cpu.size());
  gguf_free(gguf);
  return true;
}

// A placement predicate for core_gguf_load_weights_split, where true means GPU. Names the rule
// does not cover stay there. With prefix "blk." and n = 10, "blk.9.w" gives true, "blk.12.w" false
// and "output.w" true.
bool core_gguf_prefix_layer_of(const char* name, void* data) {
  const auto* rule = static_cast<const core_gguf_prefix_layer*>(data);
  if (name == nullptr || rule == nullptr || rule->prefix == nullptr) return true;
  const size_t plen = std::strlen(rule->prefix);
  if (std::strncmp(name, rule->prefix, plen) != 0) return true;
  const char* digits = name + plen;
  // a number needs at least one digit; strtol would also take a sign or spaces
  if (!((digits[0] >= '0' && digits[0] <= '9') || (digits[0] == '-' && digits[1] >= '0' && digits[1] <= '9'))) {
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(digits, &end, 10);
  // The number must be followed by a dot: "blk.3x.w" names no layer and counts as not covered. A
  // negative number is treated the same way.
  if (end == digits || *end != '.' || n < 0) return true;
  if (errno == ERANGE || n > INT32_MAX) return false;  // beyond any layer count
  return static_cast<int32_t>(n) < rule->n;
}

bool core_gguf_layer_of(const char* name, void* data) {
  if (data == nullptr) return true;
  // The rule lives on the stack, which is enough because the call below does not keep it.
  core_gguf_prefix_layer rule{"blk.", *static_cast<const int32_t*>(data)};
  return core_gguf_prefix_layer_of(name, &rule);
}

ggml_tensor* core_gguf_require_tensor(const std::map<std::string, ggml_tensor*>& tensors, const char* name,
                                      const char* tag) {
  ggml_tensor* t = core_gguf_try_tensor(tensors, name);
  // A missing tensor is logged but not fatal here; the caller has to test for null.
  if (t == nullptr)
    sonus_log_from(GGML_LOG_LEVEL_ERROR, prefix(tag), "required tensor '%s' not found in GGUF", name ? name : "");
  return t;
}

ggml_tensor* core_gguf_try_tensor(const std::map<std::string, ggml_tensor*>& tensors, const char* name) {
  if (name == nullptr) return nullptr;
  auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : it->second;
}

// Accepts a tensor when its type is in the bit mask and its shape matches. A negative entry stands
// for any size of at least 1, and dimensions beyond the list must be 1. The list {80, -1} accepts
// [80, 512, 1, 1] but not [80, 512, 2, 1].
bool core_tensor_fits(const ggml_tensor* t, const char* tag, uint64_t types, std::initializer_list<int64_t> shape) {
  const char* name = ggml_get_name(t);
  // The mask has 64 bits, so a larger type number is turned away before a bit is formed from it.
  if (static_cast<unsigned>(t->type) >= 64 || (types & core_type_bit(t->type)) == 0) {
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag ? tag : kTag, "tensor '%s' has type %s, which this model cannot use", name, ggml_type_name(t->type));
    return false;
  }
  bool fits = true;
  size_t d = 0;
  for (int64_t want : shape) {
    // The test on d comes before ne is read, so a list longer than GGML_MAX_DIMS fails instead of
    // reading past the array.
    fits = fits && d < GGML_MAX_DIMS && (want < 0 ? t->ne[d] >= 1 : t->ne[d] == want);
    ++d;
  }
  for (; d < GGML_MAX_DIMS; ++d) fits = fits && t->ne[d] == 1;
  if (fits) return true;
  std::string expected;
  for (int64_t want : shape) {
    if (!expected.empty()) expected += ", ";
    expected += want < 0 ? std::string("*") : std::to_string(want);
  }
  sonus_log_from(GGML_LOG_LEVEL_ERROR, tag ? tag : kTag, "tensor '%s' has shape [%lld, %lld, %lld, %lld], expected [%s]", name,
                  static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                  static_cast<long long>(t->ne[3]), expected.c_str());
  return false;
}

// Failures gather in ok, which this method clears but does not set again, so a caller can look up
// many tensors and test once at the end. An optional tensor may be absent, but one that is present
// with the wrong type or shape still clears ok.
ggml_tensor* core_tensor_lookup::get(const std::string& name, uint64_t types, std::initializer_list<int64_t> shape,
                                     bool required) {
  ggml_tensor* t = core_gguf_try_tensor(tensors, name.c_str());
  if (t == nullptr) {
    if (required) {
      sonus_log_from(GGML_LOG_LEVEL_ERROR, tag ? tag : kTag, "required tensor '%s' not found in GGUF", name.c_str());
      ok = false;
    } else if (name_missing) {
      sonus_log_from(GGML_LOG_LEVEL_INFO, tag ? tag : kTag, "tensor '%s' not found", name.c_str());
    }
    return nullptr;
  }
  if (!core_tensor_fits(t, tag, types, shape)) {
    ok = false;
    return nullptr;
  }
  return t;
}

std::string core_gguf_format_name(const char* pattern, uint32_t layer) {
  char buf[256];
  // snprintf returns the length the full text would have had, so a name that does not fit is cut
  // to the 255 characters actually written. The pattern must take one unsigned integer.
  const int n = std::snprintf(buf, sizeof buf, pattern, layer);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void core_gguf_release_buffers(sonus_tensor_map& record) {
  for (ggml_backend_buffer_t* b : {&record.buffer, &record.buffer_cpu}) {
    if (*b == nullptr) continue;
    core_gguf_mapped_file view;
    {
      // The entry is removed before the buffer is freed, because a new buffer on another thread
      // could get the same address and with it the same key. The lock covers only the table, not
      // the freeing.
      std::lock_guard<std::mutex> lock(g_views_mutex);
      auto it = g_views.find(*b);
      if (it != g_views.end()) {
        view = it->second;
        g_views.erase(it);
      }
    }
    ggml_backend_buffer_free(*b);
    *b = nullptr;
    // The view goes after the buffer, whose tensors point into it. For a buffer that had no entry
    // the view is empty and nothing is unmapped.
    core_gguf_unmap_file(view);
  }
  if (record.ctx) {
    ggml_free(record.ctx);
    record.ctx = nullptr;
  }
  // The map's pointers refer to tensors inside the context just freed, so they must not remain.
  record.tensors.clear();
}

// Every failure gives a result that is not mapped and logs nothing, so callers test that field and
// choose another route. A successful view must be passed to core_gguf_unmap_file once.
core_gguf_mapped_file core_gguf_map_file(const char* path, bool copy_on_write) {
  core_gguf_mapped_file out;
  if (path == nullptr || g_mapping_disabled) return out;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // A mapping cannot have zero length, and pipes, devices and directories have no fixed contents
  // to map, so these are turned down.
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return out;
  }
  // copy-on-write pages become private to the process and never reach the file
  void* addr = copy_on_write
                   ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0)
                   : mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  // The mapping keeps its own reference to the file, so the descriptor is not needed any longer.
  close(fd);
  if (addr == MAP_FAILED) return out;
  // the page cache then reads the file in, and maps it, in 2 MiB pages where it can
  core_advise_huge_pages(addr, static_cast<size_t>(st.st_size));
  out.address = addr;
  out.size = static_cast<uint64_t>(st.st_size);
  out.mapped = true;
  return out;
}

void core_advise_huge_pages(void* address, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Rounds the start up and the end down to 2 MiB, so memory outside the range is not affected.
  // For an address at 3 MiB and a size of 6 MiB, the advice covers 4 to 8 MiB; a range with no
  // whole huge page inside is skipped.
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(address) + huge - 1) & ~(huge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(address) + size) & ~(huge - 1);
  if (address != nullptr && to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)address;
  (void)size;
#endif
}

void core_buffer_advise_huge_pages(ggml_backend_buffer_t buffer) {
  // The base of a device buffer need not be an address in this process, so only host buffers are
  // advised.
  if (buffer == nullptr || !ggml_backend_buffer_is_host(buffer)) return;
  core_advise_huge_pages(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
}

void core_gguf_unmap_file(core_gguf_mapped_file& file) {
  // The fields are reset below, so a second call on the same view does nothing.
  if (file.address != nullptr) munmap(file.address, static_cast<size_t>(file.size));
  file.address = nullptr;
  file.size = 0;
  file.mapped = false;
}
