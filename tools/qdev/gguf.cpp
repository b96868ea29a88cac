// qdev gguf layouts
//   lists the model layouts the synthetic writer knows, with their parameters.
// qdev gguf write OUT (--layout NAME [KEY=VALUE ...] | --spec FILE.json)
//   writes a synthetic model and prints one line per tensor: name, type, offset, bytes, checksum.
//   A layout's tensors whose rows do not fill whole blocks of the asked type (type=q8_0 on a
//   row of 10) are written at f16.
// qdev gguf load FILE [--path mapped|copy|reads|split N]
//   loads a model through one engine load path and prints the same lines from memory,
//   so two paths (or a path and the writer) can be compared with diff.

#include <ggml-cpu.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/gguf_loader.h"
#include "testing/gguf_writer.h"
#include "tools/qdev/qdev.h"

namespace {

namespace qt = quorle::testing;

int layouts(const qdev::Args&) {
  for (const auto& [name, description] : qt::gguf_layouts()) std::printf("%s  %s\n", name.c_str(), description.c_str());
  return 0;
}

int write(const qdev::Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: qdev gguf write OUT (--layout NAME [KEY=VALUE ...] | --spec FILE.json)\n");
    return 2;
  }
  quorle::Result<qt::GgufModel> model = quorle::fail("give --layout NAME or --spec FILE");
  if (args.size() >= 3 && args[1] == "--layout") {
    qt::GgufParams params;
    for (size_t i = 3; i < args.size(); ++i) {
      const auto eq = args[i].find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "error: expected KEY=VALUE, got '%s'\n", args[i].c_str());
        return 2;
      }
      params[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    model = qt::gguf_layout(args[2], params);
  } else if (args.size() == 3 && args[1] == "--spec") {
    std::ifstream in(args[2]);
    if (!in) {
      std::fprintf(stderr, "error: cannot read '%s'\n", args[2].c_str());
      return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto spec = quorle::json::parse(text);
    model = spec ? qt::gguf_model_from_json(*spec) : quorle::Result<qt::GgufModel>(quorle::fail(spec.error()));
  }
  if (!model) {
    std::fprintf(stderr, "error: %s\n", model.error().c_str());
    return 1;
  }
  auto info = qt::write_gguf(args[0], *model);
  if (!info) {
    std::fprintf(stderr, "error: %s\n", info.error().c_str());
    return 1;
  }
  for (const auto& t : info->tensors) {
    std::printf("%s type=%s offset=%" PRIu64 " bytes=%" PRIu64 " checksum=%016" PRIx64 "\n", t.name.c_str(),
                ggml_type_name(t.type), t.offset, t.nbytes, t.checksum);
  }
  std::fprintf(stderr, "wrote %s: %zu tensors, data at %" PRIu64 ", %" PRIu64 " bytes\n", args[0].c_str(),
               info->tensors.size(), info->data_offset, info->file_size);
  return 0;
}

int load(const qdev::Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: qdev gguf load FILE [--path mapped|copy|reads|split N]\n");
    return 2;
  }
  std::string path = "mapped";
  int32_t split_n = 0;
  if (args.size() >= 3 && args[1] == "--path") {
    path = args[2];
    if (path == "split") split_n = args.size() >= 4 ? std::atoi(args[3].c_str()) : 0;
  }
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_t second = ggml_backend_cpu_init();
  sonus_tensor_map record;
  bool ok = false;
  if (path == "mapped") {
    ok = core_gguf_load_weights(args[0].c_str(), cpu, "qdev", record);
  } else if (path == "copy") {
    setenv("SONUS_GGUF_MMAP", "0", 1);
    ok = core_gguf_load_weights(args[0].c_str(), cpu, "qdev", record);
  } else if (path == "reads") {
    core_gguf_testing::set_mapping_disabled(true);
    ok = core_gguf_load_weights(args[0].c_str(), cpu, "qdev", record);
  } else if (path == "split") {
    ok = core_gguf_load_weights_split(args[0].c_str(), second, cpu, core_gguf_layer_of, &split_n, "qdev", record);
  } else {
    std::fprintf(stderr, "error: unknown path '%s'\n", path.c_str());
  }
  if (ok) {
    std::vector<uint8_t> bytes;
    // in the file's order, as the writer lists them
    for (ggml_tensor* t = ggml_get_first_tensor(record.ctx); t; t = ggml_get_next_tensor(record.ctx, t)) {
      bytes.resize(ggml_nbytes(t));
      ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
      std::printf("%s bytes=%zu checksum=%016" PRIx64 " on=%s\n", ggml_get_name(t), bytes.size(),
                  qt::checksum_bytes(bytes.data(), bytes.size()),
                  record.buffer_cpu && t->buffer == record.buffer_cpu ? "cpu" : "main");
    }
    core_gguf_release_buffers(record);
  }
  ggml_backend_free(cpu);
  ggml_backend_free(second);
  return ok ? 0 : 1;
}

int gguf(const qdev::Args& args) {
  const qdev::Args rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (!args.empty() && args[0] == "layouts") return layouts(rest);
  if (!args.empty() && args[0] == "write") return write(rest);
  if (!args.empty() && args[0] == "load") return load(rest);
  std::fprintf(stderr,
               "usage: qdev gguf layouts | write OUT (--layout NAME [KEY=VALUE ...] | --spec FILE.json) | "
               "load FILE [--path mapped|copy|reads|split N]\n");
  return 2;
}

qdev::Subcommand gguf_command("gguf",
                              "layouts | write OUT (--layout NAME [KEY=VALUE...] | --spec FILE.json) | load FILE "
                              "[--path mapped|copy|reads|split N]",
                              gguf);

}  // namespace
