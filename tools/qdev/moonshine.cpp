// The moonshine pieces from a shell:
//   qdev moonshine tokens FILE [ID...]   a tokenizer.bin file: its token count, then the
//                                        text of the ids and each id's length and text
//   qdev moonshine vocab FILE [N]        writes the test layout's tokenizer.bin (N tokens)
// Through the session: `qdev engine transcribe MODEL moonshine AUDIO` (a model from `qdev
// gguf write m.gguf --layout moonshine`, with tokenizer.bin beside it).

#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/moonshine_tokenizer.h"
#include "testing/moonshine_model.h"
#include "tools/qdev/qdev.h"

namespace {

int tokens(const qdev::Args& a) {
  if (a.size() < 2) return 2;
  std::vector<int32_t> ids;
  for (size_t i = 2; i < a.size(); ++i) {
    int id = 0;
    if (!qdev::parse_int(a[i], id)) {
      std::fprintf(stderr, "moonshine: not an id: %s\n", a[i].c_str());
      return 2;
    }
    ids.push_back(id);
  }
  moonshine_tokenizer tok;
  if (!moonshine_tokenizer_load(tok, a[1].c_str())) return 1;
  std::printf("tokens %zu\n", tok.tokens.size());
  if (ids.empty()) return 0;
  std::printf("text \"%s\"\n", moonshine_tokenizer_decode(tok, ids).c_str());
  for (const int32_t id : ids) {
    const bool known = id >= 0 && static_cast<size_t>(id) < tok.tokens.size();
    std::printf("  %d bytes=%zu \"%s\"\n", id, known ? tok.tokens[static_cast<size_t>(id)].size() : size_t{0},
                moonshine_tokenizer_token_text(tok, id).c_str());
  }
  return 0;
}

int vocab(const qdev::Args& a) {
  int n = 0;
  if (a.size() < 2 || (a.size() > 2 && !qdev::parse_int(a[2], n)) || n < 0) return 2;
  const auto tokens = quorle::testing::moonshine_layout_vocab(static_cast<size_t>(n));
  if (!quorle::testing::write_moonshine_tokenizer(a[1], tokens)) {
    std::fprintf(stderr, "moonshine: cannot write %s\n", a[1].c_str());
    return 1;
  }
  std::printf("tokens %zu\n", tokens.size());
  return 0;
}

int moonshine(const qdev::Args& a) {
  const char* usage = "usage: qdev moonshine tokens FILE [ID...] | vocab FILE [N]\n";
  int rc = 2;
  if (!a.empty() && a[0] == "tokens") rc = tokens(a);
  if (!a.empty() && a[0] == "vocab") rc = vocab(a);
  if (rc == 2) std::fprintf(stderr, "%s", usage);
  return rc;
}

qdev::Subcommand moonshine_command("moonshine", "tokens FILE [ID...] | vocab FILE [N]", moonshine);
// Referencing the synthetic model keeps its layout registered, so `qdev gguf write --layout
// moonshine` works in this program.
[[gnu::used]] auto* const keep_moonshine_layout = &quorle::testing::moonshine_model;

}  // namespace
