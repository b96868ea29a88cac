// cosyvoice3 loading on small synthetic files: the language model with tensors removed,
// renamed or retyped and keys missing or mistyped; each companion attach on valid, broken
// and damaged files, again and after a failure; the voices file's checks; and sessions on
// model folders with companions present, missing or broken and their environment
// variables unset, empty or naming a missing file. Lines are compared exactly.

#include "engine/families/cosyvoice3/cosyvoice3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/core/sonus_session.h"
#include "engine/families/cosyvoice3/cosyvoice3_impl.h"
#include "engine/families/cosyvoice3/tests/cosyvoice3_fixture.h"
#include "testing/run_program.h"

namespace {

using namespace cv3;
using model_fixture::drop_key;
using model_fixture::drop_tensor;
using model_fixture::edits;
using model_fixture::put_key;
using model_fixture::reshape_tensor;
using model_fixture::retype_tensor;
using model_fixture::scoped_env;
using model_fixture::set_key;
using Lines = std::vector<std::string>;

// Nothing below calls this function; layouts are asked for by their text name through gguf_layout.
// Taking its address makes a reference the linker must resolve, so the object that defines it is
// linked in even from a static library. The attribute keeps the compiler from dropping a constant
// that nobody reads.
[[gnu::used]] auto* const keep_layout = &qt::cosyvoice3_model;

// Lets a unique_ptr own a context, so an ASSERT that returns early from a test still frees it.
// unique_ptr skips the deleter for null, so a failed load can be wrapped as well.
struct Freed {
  void operator()(cosyvoice3_context* c) const { cosyvoice3_free(c); }
};
using Context = std::unique_ptr<cosyvoice3_context, Freed>;

// The defaults with just the verbosity lowered, so the load summary and the GPU notice stay out of
// the captured text. Lines about failures and missing tensors are still written, and those are
// what the tables compare. A GPU request in the defaults is left as it is.
cosyvoice3_context_params quiet() {
  cosyvoice3_context_params p = cosyvoice3_context_default_params();
  p.verbosity = 0;
  return p;
}

// Runs `f`, giving back what it wrote on standard error.
std::string captured(const std::function<void()>& f) {
  // The capture works on the file descriptor, so output written through C stdio by the engine is
  // caught too. GoogleTest allows one stderr capture at a time, so `f` must not call captured()
  // itself.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// `{path}` in each line replaced by `path`.
Lines with_path(Lines lines, const std::string& path) {
  // `lines` is a copy, so the case tables keep their placeholder. The first "{path}" of a line is
  // replaced, and 6 is its length; a line that names the path twice would need a loop here.
  for (std::string& l : lines)
    if (auto at = l.find("{path}"); at != std::string::npos) l.replace(at, 6, path);
  return lines;
}

// The newline is part of the result because family_lines() gives its lines back with one. Tags
// such as "cosyvoice3_tts:flow" start with the same 14 characters family_lines() looks for, so
// these lines pass its filter.
std::string missing(const char* tag, const std::string& name) {
  return std::string(tag) + ": required tensor '" + name + "' not found in GGUF\n";
}

// The lines of a model of two layers asked for a third.
Lines third_layer_missing() {
  // Layers count from zero, so the third is blk.2. The names stand in the order the loader looks
  // them up, because the lists are compared element by element; a changed lookup order in the
  // loader has to be followed here.
  Lines l;
  for (const char* s : {".attn_norm.weight", ".attn_q.weight", ".attn_q.bias", ".attn_k.weight", ".attn_k.bias",
                        ".attn_v.weight", ".attn_v.bias", ".attn_output.weight", ".ffn_norm.weight", ".ffn_gate.weight",
                        ".ffn_up.weight", ".ffn_down.weight"})
    l.push_back(missing("cosyvoice3_tts", std::string("blk.2") + s));
  // One closing line after the twelve names: the loader reports each miss of a layer before it
  // gives up, and then does not go on to blk.3.
  l.push_back("cosyvoice3_tts: missing tensors in blk.2.*\n");
  return l;
}

// Each case writes one model file, loads it and checks three things in turn: whether a context
// came back, the exact family lines, and, where given, a predicate on the loaded context.
TEST(CosyVoice3Model, TensorsAndKeys) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    bool loads;
    Lines lines;
    // Optional; an empty function counts as false and is skipped. It reads the context's fields
    // directly, so it is called only when a context exists.
    std::function<bool(const cosyvoice3_context*)> holds = nullptr;
  };
  const char* T = "cosyvoice3_tts";
  // Empty braces for `params` take the layout's own defaults, and for `edit` leave the model
  // unchanged. The table also fixes what the loader does not check: a retyped norm and a reshaped
  // projection still load, since tensors are bound by name. A missing key falls back to a default,
  // while a scalar key of the wrong type ends the load.
  const Case cases[] = {
      {"as written",
       {},
       {},
       true,
       {},
       [](auto* c) {
         // These values differ from the defaults checked in the case without keys (24 layers,
         // width 896, rope_theta 1e6), so a pass shows that they were read from the file.
         return c->hp.n_layers == 2 && c->hp.d_model == 16 && c->layers.size() == 2 && c->output != nullptr &&
                c->hp.rope_theta == 10000.0f && c->hp.speech_token_codebook == 13;
       }},
      {"q8_0 matrices", {{"type", "q8_0"}, {"d", "32"}, {"head_dim", "16"}}, {}, true, {}},
      {"no head", {{"tied", "1"}}, {}, true, {}, [](auto* c) { return c->output == nullptr; }},
      {"a key bias of layer 3",
       {{"layers", "4"}},
       drop_tensor("blk.3.attn_k.bias"),
       false,
       {missing(T, "blk.3.attn_k.bias"), "cosyvoice3_tts: missing tensors in blk.3.*\n"}},
      {"the token table and the speech head",
       {},
       edits({drop_tensor("token_embd.weight"), drop_tensor("cosyvoice3.speech_lm_head.weight")}),
       false,
       {missing(T, "token_embd.weight"), missing(T, "cosyvoice3.speech_lm_head.weight"),
        "cosyvoice3_tts: missing core LLM tensors\n"}},
      {"the final norm renamed",
       {},
       rename_tensor("output_norm.weight", "output_norm.w"),
       false,
       {missing(T, "output_norm.weight"), "cosyvoice3_tts: missing core LLM tensors\n"}},
      {"a layer norm retyped (bound by name only)",
       {},
       retype_tensor("blk.0.ffn_norm.weight", GGML_TYPE_F16),
       true,
       {}},
      {"a projection reshaped (bound by name only)", {}, reshape_tensor("blk.1.attn_q.weight", {8, 4}), true, {}},
      {"no keys: the defaults",
       {{"keys", "0"}, {"layers", "24"}, {"d", "4"}, {"ff", "4"}, {"head_dim", "2"}},
       {},
       true,
       {},
       [](auto* c) {
         // With no keys the loader assumes 24 layers, so the file is written with 24 to satisfy
         // the lookups. Its matrices are only 4 wide while d_model reads 896, which keeps the file
         // small and works because shapes are not compared with the keys.
         return c->hp.n_layers == 24 && c->hp.d_model == 896 && c->hp.ff_dim == 4864 && c->hp.rope_theta == 1e6f &&
                c->hp.vocab_size == 151936 && c->layers.size() == 24;
       }},
      {"one layer more than the file", {}, set_key("cosyvoice3.llm.n_layers", 3), false, third_layer_missing()},
      // the list is not sized by the key: the load stops at the first layer the file lacks
      {"four billion layers", {}, set_key("cosyvoice3.llm.n_layers", 4000000000u), false, third_layer_missing()},
      {"the layer count as i32",
       {},
       put_key("cosyvoice3.llm.n_layers", int32_t{2}),
       false,
       {"cosyvoice3_tts: key 'cosyvoice3.llm.n_layers' is stored as i32, expected u32\n",
        "cosyvoice3_tts: failed to read GGUF '{path}'\n"}},
      {"rope_theta as f64",
       {},
       put_key("cosyvoice3.llm.rope_theta", 5.0),
       false,
       {"cosyvoice3_tts: key 'cosyvoice3.llm.rope_theta' is stored as f64, expected f32\n",
        "cosyvoice3_tts: failed to read GGUF '{path}'\n"}},
      {"the width as a string",
       {},
       put_key("cosyvoice3.llm.d_model", std::string("16")),
       false,
       {"cosyvoice3_tts: key 'cosyvoice3.llm.d_model' is stored as str, expected u32\n",
        "cosyvoice3_tts: failed to read GGUF '{path}'\n"}},
      {"the tokens as integers",
       {},
       put_key("tokenizer.ggml.tokens", std::vector<int32_t>{1, 2}),
       true,
       {},
       [](auto* c) { return c->token_to_id.size() == 4 && c->vocab.size() == 151647; }},
      {"no file of GGUF", {{"not gguf", "1"}}, {}, false, {"cosyvoice3_tts: failed to read GGUF '{path}'\n"}},
  };
  // The cases share this folder and the name m.gguf, each write replacing the one before. The
  // context of a case is freed at the end of its pass, before the next write.
  Folder folder("model");
  for (const Case& k : cases) {
    // "not gguf" is a marker for this loop and no layout parameter. It turns the layout name
    // empty, and Folder::write then writes plain text before it would look at the parameters.
    const bool broken = k.params.count("not gguf") != 0;
    const std::string path = folder.write({"m.gguf", broken ? "" : "cosyvoice3", k.params, k.edit});
    // An empty path means the layout refused the parameters or the write failed. The case would
    // then test nothing, so the whole test stops here.
    ASSERT_FALSE(path.empty()) << k.what;
    cosyvoice3_context* c = nullptr;
    const std::string err = captured([&] { c = cosyvoice3_init_from_file(path.c_str(), quiet()); });
    // Takes ownership straight after the load, while `c` stays usable as a plain pointer for the
    // checks below it in the same pass.
    Context owned(c);
    EXPECT_EQ(c != nullptr, k.loads) << k.what << "\n" << err;
    // Lines from other libraries on the same stream are filtered out first. What is left must
    // match in number, order and text, so an extra family line fails the case too.
    EXPECT_EQ(family_lines(err), with_path(k.lines, path)) << k.what;
    // A load that was expected to succeed but failed is already recorded above; the test on `c`
    // keeps the predicate from reading through null and ending the whole run.
    if (c && k.holds) {
      EXPECT_TRUE(k.holds(c)) << k.what;
    }
  }
  // Freeing null has to do nothing. There is no value to compare: the check is that the program is
  // still running afterwards.
  cosyvoice3_free(nullptr);
  // A null path is reported like an unreadable file, with an empty name between the quotes. The
  // whole captured text is compared here, so nothing else may be written on this route.
  const std::string err = captured([] { EXPECT_EQ(cosyvoice3_init_from_file(nullptr, quiet()), nullptr); });
  EXPECT_EQ(err, "cosyvoice3_tts: failed to read GGUF ''\n");
}

// Covers what the loader derives beyond the tensors: the token tables with their special ids, the
// replacements for zero threads and a zero seed, and which lines depend on the verbosity. The
// contexts stay alive together until the test ends.
TEST(CosyVoice3Model, TokenizerThreadsSeedAndSummary) {
  Folder folder("tokenizer");
  // Writes a model under its own file name, because earlier contexts still exist when the next
  // file is written. A failed load comes back as a null Context, which the callers must test
  // before reading it. `err` receives the unfiltered output when asked for.
  auto load = [&](const char* name, const qt::GgufParams& params, ModelEdit edit, cosyvoice3_context_params p,
                  std::string* err = nullptr) {
    const std::string path = folder.write({name, "cosyvoice3", params, std::move(edit)});
    cosyvoice3_context* c = nullptr;
    const std::string e = captured([&] { c = cosyvoice3_init_from_file(path.c_str(), p); });
    if (err) *err = e;
    return Context(c);
  };
  // no tokens: the floor of empty entries with the four special tokens last
  Context none = load("none", {{"tokens", "0"}, {"merges", "0"}}, {}, quiet());
  ASSERT_NE(none, nullptr);
  // The size follows from the highest special id: ids 151643 to 151646 are the special tokens, so
  // the list needs 151646 + 1 = 151647 entries even when the file has none.
  ASSERT_EQ(none->vocab.size(), 151647u);
  EXPECT_EQ(none->vocab[151642], "");
  EXPECT_EQ(none->vocab[151643], "<|endoftext|>");
  EXPECT_EQ(none->vocab[151646], "<|endofprompt|>");
  // The empty filler entries have no place in the map. If they were added, the empty text would
  // show up as a fifth key.
  EXPECT_EQ(none->token_to_id.size(), 4u);
  EXPECT_EQ(none->token_to_id.at("<|im_end|>"), 151645);
  EXPECT_TRUE(none->merge_rank.empty());

  // a longer list keeps every entry; only the special ids change; a repeat maps to its later id
  std::vector<std::string> many(160000);
  // 160000 entries reach past the last special id, 151646, so this list needs no filling and shows
  // whether its tail is kept. Each text carries its own index, which makes a shifted entry
  // visible.
  for (size_t i = 0; i < many.size(); ++i) many[i] = "w" + std::to_string(i);
  // Now ids 3 and 7 have the same text. The map is filled in id order and a later entry overwrites
  // an earlier one, so "w3" must give 7.
  many[7] = "w3";
  Context big = load("big", {}, put_key("tokenizer.ggml.tokens", many), quiet());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->vocab.size(), 160000u);
  EXPECT_EQ(big->vocab[151644], "<|im_start|>");
  // The first id after the special ones still has the text from the file, so the overwriting ends
  // at 151646.
  EXPECT_EQ(big->vocab[151647], "w151647");
  EXPECT_EQ(big->token_to_id.at("w151644"), 151644);  // the file's text keeps its entry
  EXPECT_EQ(big->token_to_id.at("w3"), 7);
  // A merge is keyed by its two halves with a space between them. The edit replaced the token list
  // alone, so the merges written by the layout are still there to be ranked.
  EXPECT_EQ(big->merge_rank.at("t 1"), 1);

  // threads and seed below their floor
  cosyvoice3_context_params p = quiet();
  // Zero stands for "not set" in both fields: the load turns it into 4 threads and seed 42.
  p.n_threads = 0;
  p.seed = 0;
  Context floor = load("floor", {}, {}, p);
  ASSERT_NE(floor, nullptr);
  EXPECT_EQ(floor->n_threads, 4);
  // The count is kept twice, in the context and in its runtime, and both must show the replaced
  // value; a change to one has to reach the other.
  EXPECT_EQ(floor->rt.n_threads, 4);
  EXPECT_EQ(floor->seed, 42u);
  // Compares the first draw with that of a fresh engine of the same seed. Equality shows the seed
  // in use and also that loading drew no number, which would shift each later result. The call
  // itself advances the context's generator.
  EXPECT_EQ(floor->rng(), std::mt19937_64(42)());
  // The main backend is the CPU one even though quiet() leaves the GPU request of the defaults in
  // place.
  EXPECT_EQ(floor->rt.main, floor->rt.cpu);
  p.seed = 7;
  // 3 is kept although it is less than 4, so 4 is what zero turns into and no lower limit for a
  // count that was given.
  p.n_threads = 3;
  Context seeded = load("seeded", {}, {}, p);
  ASSERT_NE(seeded, nullptr);
  EXPECT_EQ(seeded->rng(), std::mt19937_64(7)());
  EXPECT_EQ(seeded->rt.n_threads, 3);

  // the summary and the GPU notice only above verbosity 0
  std::string err;
  // Unchanged defaults: their verbosity is above zero and they ask for a GPU, so both the notice
  // and the summary are expected.
  Context loud = load("loud", {}, {}, cosyvoice3_context_default_params(), &err);
  ASSERT_NE(loud, nullptr);
  // The notice comes before the summary. The numbers belong to the small layout: two heads of 8
  // make the width of 16, and the codebook of 13 is smaller than the speech vocabulary of 16.
  EXPECT_EQ(family_lines(err),
            (Lines{"cosyvoice3_tts: --gpu requested but pinned to CPU for Phase 2 (LLM validation)\n",
                   "cosyvoice3_tts: loaded 29 tensors  llm=2L d=16 h=2/kv=1 hd=8 ff=32 text_vocab=32 speech_vocab=16 "
                   "(codebook=13)\n"}));
  p = quiet();
  // Asks for the GPU outright, so the silence can only come from the verbosity. The whole output
  // is compared with empty text here, not just the family's lines.
  p.use_gpu = true;
  Context silent = load("silent", {}, {}, p, &err);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(err, "");
}

// One attach of a companion file to a fresh context.
struct Attach {
  const char* what;
  // The attach functions share this signature, so one table can mix several companions. They
  // return 0 on success and -1 on failure.
  int (*load)(cosyvoice3_context*, const char*);
  File file;
  int rc;
  // May hold lines even when `rc` is 0: some missing tensors are reported and then tolerated, and
  // the attach still counts as loaded.
  Lines lines;
  // Runs after a failed attach as well, because the context outlives it. The failure cases use
  // this to check that no weights, blocks or loaded flag stay behind.
  std::function<bool(const cosyvoice3_context*)> holds = nullptr;
};

// The lines of every tensor name the HiFT attach looks up but the file of full=0 lacks.
Lines hift_core_only_lines() {
  // Built in the order of the attach's lookups, since the comparison is by position. The names
  // come to 242: 6 for ups, 9 x 18 = 162 for resblocks, 6 for source_downs, 3 x 18 = 54 for
  // src_resblk, 2 for l_linear, 10 for condnet and 2 for the classifier.
  Lines out;
  auto add = [&](const std::string& n) { out.push_back(missing("cosyvoice3_tts:hift", n)); };
  auto pair = [&](const std::string& stem) {
    add(stem + ".w");
    add(stem + ".b");
  };
  // Six names for each `j`: weight and bias of c1, weight and bias of c2, then the two alphas.
  // Three rounds give 18 names for a block. The part comes before the index, as in ".c1.0.w".
  auto resblock = [&](const std::string& p) {
    for (int j = 0; j < 3; ++j) {
      const std::string d = "." + std::to_string(j);
      for (const char* part : {".c1", ".c2"}) pair(p + part + d);
      add(p + ".a1" + d + ".alpha");
      add(p + ".a2" + d + ".alpha");
    }
  };
  for (int i = 0; i < 3; ++i) pair("cosyvoice3.hift.ups." + std::to_string(i));
  for (int r = 0; r < 9; ++r) resblock("cosyvoice3.hift.resblocks." + std::to_string(r));
  // Each source_downs pair is followed directly by the src_resblk of the same index. Two separate
  // loops would give the same names in another order and fail the comparison.
  for (int k = 0; k < 3; ++k) {
    pair("cosyvoice3.hift.source_downs." + std::to_string(k));
    resblock("cosyvoice3.hift.src_resblk." + std::to_string(k));
  }
  pair("cosyvoice3.hift.m_source.l_linear");
  for (int k = 0; k < 5; ++k) pair("cosyvoice3.hift.f0.condnet." + std::to_string(k));
  pair("cosyvoice3.hift.f0.classifier");
  return out;
}

// Gives each case a fresh context, so no attach sees what an earlier one left, and replaces the
// companion file in place. An ASSERT in here returns from this helper only, but the failure still
// counts for the calling test.
void run_attaches(const std::vector<Attach>& cases, const char* folder_name) {
  Folder folder(folder_name);
  const std::string model = folder.write({kModel, "cosyvoice3"});
  for (const Attach& k : cases) {
    // The model is loaded outside the capture, so `err` holds the output of the attach alone.
    Context c(cosyvoice3_init_from_file(model.c_str(), quiet()));
    ASSERT_NE(c, nullptr);
    const std::string path = folder.write(k.file);
    ASSERT_FALSE(path.empty()) << k.what;
    // Starts at a value that no case expects, so a result that was never assigned cannot pass as
    // success or failure.
    int rc = 1;
    const std::string err = captured([&] { rc = k.load(c.get(), path.c_str()); });
    EXPECT_EQ(rc, k.rc) << k.what << "\n" << err;
    EXPECT_EQ(family_lines(err), with_path(k.lines, path)) << k.what;
    if (k.holds) {
      EXPECT_TRUE(k.holds(c.get())) << k.what;
    }
  }
}

TEST(CosyVoice3Companions, FlowAndHift) {
  // Lines about a single tensor carry this tag, while the closing line of a failed attach starts
  // with plain "cosyvoice3_tts: init_flow".
  const char* F = "cosyvoice3_tts:flow";
  // Top-level flow tensors are looked up before the blocks, so a missing proj_out is listed ahead
  // of a gap in block 4. Not each miss is fatal: a block without attn.k.w loads with a null entry,
  // one without ffn.l1.w does not. When block 4 fails, blocks 0 to 3 were already passed, and the
  // check for an empty list shows that they are dropped again.
  const std::vector<Attach> cases = {
      {"flow",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow"},
       0,
       {},
       [](auto* c) {
         // The width of 8, 4 steps and rate of 0.5 differ from the defaults in the next case, so
         // they must come from the keys of the file.
         return c->flow.loaded && c->flow.blocks.size() == 2 && c->flow.hp.dit_dim == 8 &&
                c->flow.hp.cfm_n_steps == 4 && c->flow.hp.cfm_inference_cfg_rate == 0.5f && c->flow.top[21] != nullptr;
       }},
      {"flow without keys: the defaults",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow", {{"keys", "0"}, {"blocks", "22"}}},
       0,
       {},
       [](auto* c) {
         // The file has 22 blocks because that is the count assumed when the key is absent; with
         // fewer, the lookups would run past the last block and the attach would fail.
         const auto& h = c->flow.hp;
         return c->flow.blocks.size() == 22 && h.n_dit_layers == 22 && h.dit_dim == 1024 && h.cfm_n_steps == 10 &&
                h.cfm_inference_cfg_rate == 0.7f && h.spk_dim_in == 192;
       }},
      {"flow of no blocks",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow", {{"blocks", "0"}}},
       0,
       {},
       [](auto* c) { return c->flow.loaded && c->flow.blocks.empty(); }},
      {"flow block 1 without its key projection",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow", {}, drop_tensor("cosyvoice3.flow.dit.blk.1.attn.k.w")},
       0,
       {missing(F, "cosyvoice3.flow.dit.blk.1.attn.k.w")},
       [](auto* c) { return c->flow.loaded && c->flow.blocks[1][4] == nullptr; }},
      {"flow block 4 without its first feed-forward and no output projection",
       cosyvoice3_load_flow,
       {"f.gguf",
        "cosyvoice3_flow",
        {{"blocks", "6"}},
        edits({drop_tensor("cosyvoice3.flow.dit.blk.4.ffn.l1.w"), drop_tensor("cosyvoice3.flow.dit.proj_out.w")})},
       -1,
       {missing(F, "cosyvoice3.flow.dit.proj_out.w"), missing(F, "cosyvoice3.flow.dit.blk.4.ffn.l1.w"),
        "cosyvoice3_tts: init_flow: missing tensors in cosyvoice3.flow.dit.blk.4.*\n"},
       [](auto* c) { return !c->flow.loaded && c->flow.weights.map.ctx == nullptr && c->flow.blocks.empty(); }},
      {"flow without its input embedding",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow", {}, drop_tensor("cosyvoice3.flow.input_embd.w")},
       -1,
       {missing(F, "cosyvoice3.flow.input_embd.w"), "cosyvoice3_tts: init_flow: missing top-level flow tensors\n"}},
      {"flow of four billion blocks",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow", {}, set_key("cosyvoice3.flow.n_dit_layers", 4000000000u)},
       -1,
       {missing(F, "cosyvoice3.flow.dit.blk.2.adaln.w"), missing(F, "cosyvoice3.flow.dit.blk.2.adaln.b"),
        missing(F, "cosyvoice3.flow.dit.blk.2.attn.q.w"), missing(F, "cosyvoice3.flow.dit.blk.2.attn.q.b"),
        missing(F, "cosyvoice3.flow.dit.blk.2.attn.k.w"), missing(F, "cosyvoice3.flow.dit.blk.2.attn.k.b"),
        missing(F, "cosyvoice3.flow.dit.blk.2.attn.v.w"), missing(F, "cosyvoice3.flow.dit.blk.2.attn.v.b"),
        missing(F, "cosyvoice3.flow.dit.blk.2.attn.o.w"), missing(F, "cosyvoice3.flow.dit.blk.2.attn.o.b"),
        missing(F, "cosyvoice3.flow.dit.blk.2.ffn.l1.w"), missing(F, "cosyvoice3.flow.dit.blk.2.ffn.l1.b"),
        missing(F, "cosyvoice3.flow.dit.blk.2.ffn.l2.w"), missing(F, "cosyvoice3.flow.dit.blk.2.ffn.l2.b"),
        "cosyvoice3_tts: init_flow: missing tensors in cosyvoice3.flow.dit.blk.2.*\n"},
       nullptr},
      {"flow steps as i32",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow", {}, put_key("cosyvoice3.flow.cfm_n_steps", int32_t{4})},
       -1,
       {"cosyvoice3_tts: key 'cosyvoice3.flow.cfm_n_steps' is stored as i32, expected u32\n",
        "cosyvoice3_tts: init_flow: failed to read GGUF '{path}'\n"},
       [](auto* c) { return !c->flow.loaded && c->flow.hp.cfm_n_steps == 10; }},
      {"flow of no GGUF",
       cosyvoice3_load_flow,
       {"f.gguf", ""},
       -1,
       {"cosyvoice3_tts: init_flow: failed to read GGUF '{path}'\n"}},
      {"hift",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift"},
       0,
       {},
       [](auto* c) {
         // Reads one field from each end of the attach, the keys and the last-bound classifier
         // bias, with an alpha from the middle of the resblocks between them.
         const auto& h = c->hift;
         return h.loaded && h.hp.sample_rate == 16000 && h.hp.upsample_rate == std::array<uint32_t, 3>{2, 3, 4} &&
                h.hp.upsample_kernel == std::array<uint32_t, 3>{4, 6, 8} && h.resblocks[2].a2[1] != nullptr &&
                h.classifier_b != nullptr;
       }},
      {"hift of 2 stages keeps the third rate",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift", {{"stages", "2"}}},
       0,
       {},
       [](auto* c) {
         // With two stages the first two entries come from the file, and the third keeps its
         // default: rate 3 and kernel 7.
         return c->hift.hp.n_upsample_stages == 2 && c->hift.hp.upsample_rate == std::array<uint32_t, 3>{2, 3, 3} &&
                c->hift.hp.upsample_kernel == std::array<uint32_t, 3>{4, 6, 7};
       }},
      {"hift of 5 stages reads three",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift", {{"stages", "5"}}},
       0,
       {},
       [](auto* c) {
         // The stage count keeps the file's 5 while the arrays hold three entries. Code that walks
         // the rates must therefore stop at the array's size and not trust the count alone.
         return c->hift.hp.n_upsample_stages == 5 && c->hift.hp.upsample_rate == std::array<uint32_t, 3>{2, 3, 4};
       }},
      {"hift of no stages",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift", {{"stages", "0"}}},
       0,
       {},
       [](auto* c) {
         // Nothing is read for zero stages, so the full default {8, 5, 3} shows; its last value is
         // the 3 that stays in the case of two stages.
         return c->hift.hp.upsample_rate == std::array<uint32_t, 3>{8, 5, 3};
       }},
      {"hift without keys",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift", {{"keys", "0"}}},
       0,
       {},
       [](auto* c) {
         // Absent keys are no error and leave the defaults. A key that is present with another
         // type does end the attach, as the last case of this table shows.
         const auto& h = c->hift.hp;
         return h.sample_rate == 24000 && h.mel_dim == 80 && h.base_channels == 512 && h.istft_n_fft == 16 &&
                h.istft_hop == 4;
       }},
      {"hift with only its convolutions: every other name reported",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift", {{"full", "0"}}},
       0,
       hift_core_only_lines(),
       [](auto* c) { return c->hift.loaded && c->hift.ups_w[0] == nullptr; }},
      {"hift with no tensors of its own: still loaded",
       cosyvoice3_load_hift,
       {"h.gguf",
        "cosyvoice3_hift",
        {{"full", "0"}},
        [](qt::GgufModel& m) {
          // 16 is the length of "cosyvoice3.hift.", so "cosyvoice3.hift.conv_pre.w" becomes
          // "other.conv_pre.w". The file keeps its tensors, but no lookup finds one. The edit
          // relies on each name having that prefix, since substr throws when a name is shorter
          // than 16.
          for (auto& t : m.tensors) t.name = "other." + t.name.substr(16);
        }},
       0,
       [] {
         // The list is built in place by a lambda that is called at once. The four convolution
         // names come first because the attach looks them up before the rest, which makes 4 + 242
         // = 246 lines.
         Lines l{missing("cosyvoice3_tts:hift", "cosyvoice3.hift.conv_pre.w"),
                 missing("cosyvoice3_tts:hift", "cosyvoice3.hift.conv_pre.b"),
                 missing("cosyvoice3_tts:hift", "cosyvoice3.hift.conv_post.w"),
                 missing("cosyvoice3_tts:hift", "cosyvoice3.hift.conv_post.b")};
         for (auto& x : hift_core_only_lines()) l.push_back(x);
         return l;
       }(),
       [](auto* c) { return c->hift.loaded; }},
      {"hift rate as u16",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift", {}, put_key("cosyvoice3.hift.upsample_rate.1", uint16_t{3})},
       -1,
       {"cosyvoice3_tts: key 'cosyvoice3.hift.upsample_rate.1' is stored as u16, expected u32\n",
        "cosyvoice3_tts: init_hift: failed to read GGUF '{path}'\n"},
       [](auto* c) { return !c->hift.loaded; }},
  };
  run_attaches(cases, "flow-hift");
}

TEST(CosyVoice3Companions, SpeakerEncoderAndSpeechTokenizer) {
  // Used by the speech tokenizer cases only: the campplus attach writes no line for a single
  // missing tensor, just its closing line.
  const char* S = "cosyvoice3_tts:s3tok";
  // The speech tokenizer takes its blocks before fsq.proj, the reverse of the flow attach. So when
  // block 0 lacks its memory and the projection is gone too, the attach ends at the block and the
  // projection is not mentioned.
  const std::vector<Attach> cases = {
      {"campplus",
       cosyvoice3_load_campplus,
       {"c.gguf", "cosyvoice3_campplus"},
       0,
       {},
       [](auto* c) {
         // 898 bound out of as many in the file means that no tensor of the full layout was passed
         // over. The name map is empty after this attach, so tests that count campplus weights use
         // n_file_tensors instead. A null linear_w in out_nl is normal.
         const auto& g = c->campplus;
         return g.loaded && g.n_file_tensors == g.n_bound && g.n_bound == 898 && g.head_layer1[0].stride == 2 &&
                g.head_layer2[1].stride == 1 && g.blocks[1].layers.size() == 24 && g.blocks[2].dilation == 2 &&
                g.blocks[1].layers[0].nonl1_bn.weight != nullptr && g.out_nl.linear_w == nullptr &&
                g.out_nl.nl_bn.running_var != nullptr && g.weights.map.tensors.empty();
       }},
      {"campplus of the three core tensors",
       cosyvoice3_load_campplus,
       {"c.gguf", "cosyvoice3_campplus", {{"full", "0"}}},
       0,
       {},
       [](auto* c) {
         // Three tensors are enough for success. The others stay null without any line, so code
         // that uses them cannot take the loaded flag as proof that they are there.
         return c->campplus.loaded && c->campplus.n_bound == 3 && c->campplus.head_bn1.weight == nullptr;
       }},
      {"campplus layers past the fixed counts are not bound",
       cosyvoice3_load_campplus,
       {"c.gguf",
        "cosyvoice3_campplus",
        {{"full", "0"}},
        [](qt::GgufModel& m) {
          // Adds a fourth tensor to the three core ones. n_file_tensors counts what the file
          // holds, 4, and n_bound what was matched, 3; the extra one is passed over without a line
          // or an error.
          m.tensors.push_back({"s3.se.xv.block1.tdnnd13.l1.weight", GGML_TYPE_F32, {4}, {}});
        }},
       0,
       {},
       [](auto* c) { return c->campplus.n_file_tensors == 4 && c->campplus.n_bound == 3; }},
      {"campplus without the dense layer",
       cosyvoice3_load_campplus,
       {"c.gguf", "cosyvoice3_campplus", {}, drop_tensor("s3.se.xv.dense.linear.weight")},
       -1,
       {"cosyvoice3_tts: init_campplus: missing core tensors\n"},
       [](auto* c) { return !c->campplus.loaded && c->campplus.weights.map.ctx == nullptr; }},
      {"campplus of no GGUF",
       cosyvoice3_load_campplus,
       {"c.gguf", ""},
       -1,
       {"cosyvoice3_tts: init_campplus: failed to read GGUF '{path}'\n"}},
      {"s3tok",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf", "cosyvoice3_s3tok"},
       0,
       {},
       [](auto* c) {
         // The block list has the length the file states, two here, and each block is an array of
         // tensors in fixed positions, so both the last block and a late slot in it are checked.
         const auto& g = c->s3tok;
         return g.loaded && g.blocks.size() == 2 && g.hp.fsmn_kernel == 5 && g.hp.d_model == 8 &&
                g.hp.fixed_u32[0] == 128 && g.blocks[1][15] != nullptr && g.fsq_proj_b != nullptr;
       }},
      {"s3tok of no blocks",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf", "cosyvoice3_s3tok", {{"blocks", "0"}}},
       0,
       {},
       [](auto* c) { return c->s3tok.loaded && c->s3tok.blocks.empty(); }},
      {"s3tok block without its output projection",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf", "cosyvoice3_s3tok", {}, drop_tensor("cosyvoice3.s3tok.blk.1.attn_o.w")},
       0,
       {missing(S, "cosyvoice3.s3tok.blk.1.attn_o.w")}},
      {"s3tok block without its memory, and no projection: the block decides",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf",
        "cosyvoice3_s3tok",
        {},
        edits({drop_tensor("cosyvoice3.s3tok.blk.0.attn.fsmn_block.w"), drop_tensor("cosyvoice3.s3tok.fsq.proj.w")})},
       -1,
       {missing(S, "cosyvoice3.s3tok.blk.0.attn.fsmn_block.w"),
        "cosyvoice3_tts: init_s3tok: missing tensors in cosyvoice3.s3tok.blk.0.*\n"},
       [](auto* c) { return !c->s3tok.loaded && c->s3tok.weights.map.ctx == nullptr; }},
      {"s3tok without its second convolution",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf", "cosyvoice3_s3tok", {}, drop_tensor("cosyvoice3.s3tok.subsample.conv1.w")},
       -1,
       {missing(S, "cosyvoice3.s3tok.subsample.conv1.w"), "cosyvoice3_tts: init_s3tok: missing core tensors\n"}},
      {"s3tok block count as f32",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf", "cosyvoice3_s3tok", {}, put_key("cosyvoice3.s3tok.n_blocks", 2.0f)},
       -1,
       {"cosyvoice3_tts: key 'cosyvoice3.s3tok.n_blocks' is stored as f32, expected u32\n",
        "cosyvoice3_tts: init_s3tok: failed to read GGUF '{path}'\n"}},
      {"s3tok of no GGUF",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf", ""},
       -1,
       {"cosyvoice3_tts: init_s3tok: failed to read GGUF '{path}'\n"}},
  };
  run_attaches(cases, "encoders");
}

// Takes one context per companion through a fixed sequence: a failing file, a valid one, the
// failing one again, and then null arguments. Each step depends on the state the one before left,
// so the order matters.
TEST(CosyVoice3Companions, AgainAfterSuccessAfterFailureAndWithoutArguments) {
  struct Group {
    // Goes into the expected messages as "init_" + name and name + " already loaded", so it must
    // be spelled as the family spells it.
    const char* name;
    int (*load)(cosyvoice3_context*, const char*);
    File valid, broken;
    std::function<bool(const cosyvoice3_context*)> loaded;
    // Counts what the attach holds. For campplus this reads n_file_tensors, as its name map is
    // empty once the attach is done.
    std::function<size_t(const cosyvoice3_context*)> weights;
  };
  // Each broken file has a flaw that its attach treats as fatal: a missing required tensor, or for
  // HiFT a key of the wrong type, since missing tensors alone do not stop that one.
  const Group groups[] = {
      {"flow",
       cosyvoice3_load_flow,
       {"f.gguf", "cosyvoice3_flow"},
       {"fb.gguf", "cosyvoice3_flow", {}, drop_tensor("cosyvoice3.flow.dit.blk.1.adaln.w")},
       [](auto* c) { return c->flow.loaded; },
       [](auto* c) { return c->flow.weights.map.tensors.size(); }},
      {"hift",
       cosyvoice3_load_hift,
       {"h.gguf", "cosyvoice3_hift"},
       {"hb.gguf", "cosyvoice3_hift", {}, put_key("cosyvoice3.hift.mel_dim", int64_t{8})},
       [](auto* c) { return c->hift.loaded; },
       [](auto* c) { return c->hift.weights.map.tensors.size(); }},
      {"campplus",
       cosyvoice3_load_campplus,
       {"c.gguf", "cosyvoice3_campplus"},
       {"cb.gguf", "cosyvoice3_campplus", {}, drop_tensor("s3.se.head.conv1.weight")},
       [](auto* c) { return c->campplus.loaded; },
       [](auto* c) { return c->campplus.n_file_tensors; }},
      {"s3tok",
       cosyvoice3_load_s3tokenizer,
       {"s.gguf", "cosyvoice3_s3tok"},
       {"sb.gguf", "cosyvoice3_s3tok", {}, drop_tensor("cosyvoice3.s3tok.blk.1.mlp_up.w")},
       [](auto* c) { return c->s3tok.loaded; },
       [](auto* c) { return c->s3tok.weights.map.tensors.size(); }},
  };
  Folder folder("again");
  const std::string model = folder.write({kModel, "cosyvoice3"});
  for (const Group& g : groups) {
    const std::string valid = folder.write(g.valid), broken = folder.write(g.broken);
    // The layout is built again with no parameters, as in the valid file, so its tensor count is
    // the number the attach must end up with.
    auto valid_count = qt::gguf_layout(g.valid.layout, {})->tensors.size();
    Context c(cosyvoice3_init_from_file(model.c_str(), quiet()));
    ASSERT_NE(c, nullptr);
    std::string err = captured([&] { EXPECT_EQ(g.load(c.get(), broken.c_str()), -1) << g.name; });
    EXPECT_FALSE(g.loaded(c.get())) << g.name;
    // the failed attach left nothing, so the next one loads one set of weights
    err = captured([&] { EXPECT_EQ(g.load(c.get(), valid.c_str()), 0) << g.name; });
    EXPECT_EQ(err, "") << g.name;
    EXPECT_TRUE(g.loaded(c.get())) << g.name;
    // An exact count, because leftovers of the failed attach would make it larger than the file's
    // own.
    EXPECT_EQ(g.weights(c.get()), valid_count) << g.name;
    // The broken file now gives 0: an attached companion is noticed before the file is read. A
    // companion therefore cannot be swapped on a live context; another file needs a new context.
    err = captured([&] { EXPECT_EQ(g.load(c.get(), broken.c_str()), 0) << g.name; });
    EXPECT_EQ(err, std::string("cosyvoice3_tts: ") + g.name + " already loaded\n");
    EXPECT_EQ(g.weights(c.get()), valid_count) << g.name;
    // The companion is already attached at this point, and still a null path gives -1 and not
    // "already loaded": the arguments are checked first.
    err = captured([&] {
      EXPECT_EQ(g.load(nullptr, valid.c_str()), -1);
      EXPECT_EQ(g.load(c.get(), nullptr), -1);
    });
    const std::string bad = std::string("cosyvoice3_tts: init_") + g.name + ": bad args\n";
    EXPECT_EQ(err, bad + bad);
  }
}

// Unlike the other companions, voices can be attached again, and the new set replaces the old.
// Each case first attaches a file with carol alone, then the file under test, so a success must
// remove her and a failure must leave her.
TEST(CosyVoice3Voices, FileChecks) {
  struct Case {
    const char* what;
    qt::GgufParams params;
    ModelEdit edit;
    bool reads;
    std::function<bool(const cosyvoice3_context*)> holds = nullptr;
  };
  // A single frame count serves both voices, as the one-frame case shows for bob. For the name
  // listed twice the index gives the later position, 2, and that entry has 5 frames and not the 2
  // listed for it. An 81-value mel is refused because a frame is 80 values.
  const Case cases[] = {
      {"alice and bob",
       {{"frames", "5,8"}},
       {},
       true,
       [](auto* c) {
         // 640 values are bob's 8 frames of 80. The index maps a name to its position in the list,
         // so the two have to be changed together.
         return c->voices.size() == 2 && c->voices[0].name == "alice" && c->voices[0].t_mel == 5 &&
                c->voices[1].t_mel == 8 && c->voices[1].ref_mel.size() == 640 && c->voices[0].prompt_text.empty() &&
                c->voices[1].prompt_speech_tokens == std::vector<int32_t>{100, 101, 102} &&
                c->voices[0].spk_emb.size() == 192 && c->voice_index.at("bob") == 1;
       }},
      {"one frame", {{"frames", "1"}}, {}, true, [](auto* c) { return c->voices[1].t_mel == 1; }},
      {"one speech token",
       {},
       reshape_tensor("voice.bob.prompt_speech_tokens", {1}),
       true,
       [](auto* c) { return c->voices[1].prompt_speech_tokens.size() == 1; }},
      {"prompt texts",
       {{"texts", "1"}},
       {},
       true,
       [](auto* c) { return c->voices[1].prompt_text == "the prompt of bob"; }},
      {"a prompt text of another type",
       {},
       put_key("voice.alice.prompt_text", uint32_t{3}),
       true,
       [](auto* c) { return c->voices[0].prompt_text.empty(); }},
      {"a name listed twice",
       {{"names", "alice,bob,alice"}, {"frames", "5,8,2"}},
       {},
       true,
       [](auto* c) { return c->voices.size() == 3 && c->voice_index.at("alice") == 2 && c->voices[2].t_mel == 5; }},
      {"191 embedding values", {{"emb", "191"}}, {}, false},
      {"193 embedding values", {{"emb", "193"}}, {}, false},
      {"an 81-value mel", {}, reshape_tensor("voice.bob.ref_mel", {81}), false},
      {"16-bit speech tokens", {}, retype_tensor("voice.alice.prompt_speech_tokens", GGML_TYPE_I16), false},
      {"an f16 embedding", {}, retype_tensor("voice.bob.spk_emb", GGML_TYPE_F16), false},
      {"a voice without its mel", {}, drop_tensor("voice.bob.ref_mel"), false},
      {"no names", {}, drop_key("voice.names"), false},
      {"an empty name list", {}, put_key("voice.names", std::vector<std::string>{}), false},
      {"names as integers", {}, put_key("voice.names", std::vector<int32_t>{1, 2}), false},
      {"no GGUF", {{"not gguf", "1"}}, {}, false},
  };
  Folder folder("voices");
  const std::string model = folder.write({kModel, "cosyvoice3"});
  // The name carol appears in no case, so finding her or not tells which file the context holds.
  const std::string first = folder.write({"first.gguf", "cosyvoice3_voices", {{"names", "carol"}, {"frames", "3"}}});
  for (const Case& k : cases) {
    const bool broken = k.params.count("not gguf") != 0;
    const std::string path = folder.write({"v.gguf", broken ? "" : "cosyvoice3_voices", k.params, k.edit});
    ASSERT_FALSE(path.empty()) << k.what;
    Context c(cosyvoice3_init_from_file(model.c_str(), quiet()));
    ASSERT_NE(c, nullptr);
    // Must succeed, because the checks after a failure below compare against this state.
    ASSERT_EQ(cosyvoice3_load_voices(c.get(), first.c_str()), 0);
    int rc = 1;
    const std::string err = captured([&] { rc = cosyvoice3_load_voices(c.get(), path.c_str()); });
    EXPECT_EQ(rc, k.reads ? 0 : -1) << k.what << "\n" << err;
    // True after a failed read too: the flag belongs to the first attach, and a failure must not
    // clear it.
    EXPECT_TRUE(c->voices_loaded);
    if (k.reads) {
      EXPECT_EQ(err, "") << k.what;
      if (k.holds) {
        EXPECT_TRUE(k.holds(c.get())) << k.what;
      }
    } else {
      // One and the same line for each kind of refusal, from a wrong embedding length to text that
      // is no GGUF; it does not say which check failed.
      EXPECT_EQ(family_lines(err), Lines{"cosyvoice3_tts: init_voices: failed to load GGUF '" + path + "'\n"})
          << k.what;
      // the voices of the first attach stay
      ASSERT_EQ(c->voices.size(), 1u) << k.what;
      EXPECT_EQ(c->voices[0].name, "carol");
      // The index is checked beside the list, since a stale entry would point past the end of a
      // list of one.
      EXPECT_EQ(c->voice_index.size(), 1u);
    }
  }
  // the summary names every voice; bad arguments have their own line
  cosyvoice3_context_params p = cosyvoice3_context_default_params();
  // Keeps the GPU notice away while the verbosity stays at its default, which the summary below
  // needs.
  p.use_gpu = false;
  Context c(cosyvoice3_init_from_file(model.c_str(), p));
  ASSERT_NE(c, nullptr);
  const std::string voices = folder.write({"v.gguf", "cosyvoice3_voices"});
  std::string err = captured([&] { EXPECT_EQ(cosyvoice3_load_voices(c.get(), voices.c_str()), 0); });
  // The counts are the layout's defaults: three speech tokens each, with 5 and 8 mel frames. The
  // whole captured text is compared, so this line must be the sole output.
  EXPECT_EQ(err, "cosyvoice3_tts:voices loaded 2 voice(s): alice(T_tok=3,T_mel=5) bob(T_tok=3,T_mel=8)\n");
  err = captured([&] {
    EXPECT_EQ(cosyvoice3_load_voices(nullptr, voices.c_str()), -1);
    EXPECT_EQ(cosyvoice3_load_voices(c.get(), nullptr), -1);
  });
  EXPECT_EQ(err, "cosyvoice3_tts: init_voices: bad args\ncosyvoice3_tts: init_voices: bad args\n");
  // Both outputs start with an entry, so finding them empty shows that a failed read clears them.
  // A caller that wants to keep its voices on failure must therefore read into separate objects
  // and swap them in after success.
  std::vector<cosyvoice3_voice> list(1);
  std::unordered_map<std::string, size_t> index{{"x", 0}};
  EXPECT_FALSE(cosyvoice3_read_voices(folder.path("none.gguf").c_str(), list, index));
  EXPECT_TRUE(list.empty() && index.empty());
}

// Which groups a session's context holds, from its description.
struct Loaded {
  // The order counts: the tables and loaded_of() fill these by position. The first three are
  // required for a session to open; campplus and s3tok may be absent.
  bool flow, hift, voices, campplus, s3tok;
  bool operator==(const Loaded&) const = default;
};

// operator[] on a const json needs the key to exist, so the description must have each of the five
// groups, with loaded set to false for one that was not attached. A value that is not a boolean
// makes the conversion throw.
Loaded loaded_of(const nlohmann::json& d) {
  return {d["flow"]["loaded"], d["hift"]["loaded"], d["voices"]["loaded"], d["campplus"]["loaded"],
          d["s3tok"]["loaded"]};
}

// The session hands over a C string that the caller owns and must release with free, not delete.
// Parsing copies what is needed, so the text can go before the result is returned.
nlohmann::json describe(sonus_session* s) {
  char* text = s->ops->describe(s->ctx);
  nlohmann::json d = nlohmann::json::parse(text);
  std::free(text);
  return d;
}

// Each case starts from a folder that opens, changes files and variables, and checks the lines,
// whether a session opens, and what it holds. A required companion that is missing or broken stops
// the open; a broken optional one writes its lines and is left out.
TEST(CosyVoice3Sessions, CompanionsPresentMissingOrBroken) {
  struct Case {
    const char* what;
    std::vector<File> add;  // written after the required files, replacing any of the same name
    std::vector<std::string> remove;
    std::vector<std::pair<const char*, const char*>> env;  // value "{dir}/..." is inside the folder
    bool opens;
    // Compared only when a session opens; the cases that fail leave it empty.
    Loaded loaded;
    Lines lines;  // "{dir}" is the folder
    std::function<bool(const nlohmann::json&)> holds = nullptr;
  };
  const Loaded required{true, true, true, false, false};
  // A variable that is set replaces the search and has no fallback: with a missing flow path the
  // session does not open although a valid flow file lies in the folder. An empty value acts like
  // an unset one. If both flow files exist, the f16 one wins, seen by its single block.
  const Case cases[] = {
      {"the three required files", {}, {}, {}, true, required, {}},
      {"all five",
       {{"cosyvoice3-campplus.gguf", "cosyvoice3_campplus"}, {"cosyvoice3-s3tok-q4_k.gguf", "cosyvoice3_s3tok"}},
       {},
       {},
       true,
       {true, true, true, true, true},
       {}},
      {"both flow files: the f16 one",
       {{"cosyvoice3-flow-f16.gguf", "cosyvoice3_flow", {{"blocks", "1"}}}},
       {},
       {},
       true,
       required,
       {},
       [](const nlohmann::json& d) { return d["flow"]["blocks"] == 1; }},
      {"no flow file",
       {},
       {"cosyvoice3-flow.gguf"},
       {},
       false,
       {},
       {"cosyvoice3_tts: no flow file found next to '{dir}/cosyvoice3-llm.gguf'\n"}},
      {"no HiFT file",
       {},
       {"cosyvoice3-hift-f16.gguf"},
       {},
       false,
       {},
       {"cosyvoice3_tts: no hift file found next to '{dir}/cosyvoice3-llm.gguf'\n"}},
      {"no voices file",
       {},
       {"voices.gguf"},
       {},
       false,
       {},
       {"cosyvoice3_tts: no voices file found next to '{dir}/cosyvoice3-llm.gguf'\n"}},
      {"a broken flow file",
       {{"cosyvoice3-flow.gguf", ""}},
       {},
       {},
       false,
       {},
       {"cosyvoice3_tts: init_flow: failed to read GGUF '{dir}/cosyvoice3-flow.gguf'\n"}},
      {"a broken HiFT file",
       {{"cosyvoice3-hift-f16.gguf", ""}},
       {},
       {},
       false,
       {},
       {"cosyvoice3_tts: init_hift: failed to read GGUF '{dir}/cosyvoice3-hift-f16.gguf'\n"}},
      {"a broken voices file",
       {{"voices.gguf", ""}},
       {},
       {},
       false,
       {},
       {"cosyvoice3_tts: init_voices: failed to load GGUF '{dir}/voices.gguf'\n"}},
      {"a broken CAM++ file",
       {{"cosyvoice3-campplus-f16.gguf", ""}},
       {},
       {},
       true,
       required,
       {"cosyvoice3_tts: init_campplus: failed to read GGUF '{dir}/cosyvoice3-campplus-f16.gguf'\n"}},
      {"a broken S3 file",
       {{"cosyvoice3-s3tok.gguf", "cosyvoice3_s3tok", {}, drop_tensor("cosyvoice3.s3tok.fsq.proj.w")}},
       {},
       {},
       true,
       required,
       {"cosyvoice3_tts:s3tok: required tensor 'cosyvoice3.s3tok.fsq.proj.w' not found in GGUF\n",
        "cosyvoice3_tts: init_s3tok: missing core tensors\n"}},
      {"flow variable naming a missing file",
       {},
       {},
       {{"COSYVOICE3_FLOW_PATH", "/nowhere/flow.gguf"}},
       false,
       {},
       {"cosyvoice3_tts: init_flow: failed to read GGUF '/nowhere/flow.gguf'\n"}},
      {"flow variable empty", {}, {}, {{"COSYVOICE3_FLOW_PATH", ""}}, true, required, {}},
      {"flow variable naming another file",
       {{"elsewhere.gguf", "cosyvoice3_flow", {{"blocks", "3"}}}},
       {"cosyvoice3-flow.gguf"},
       {{"COSYVOICE3_FLOW_PATH", "{dir}/elsewhere.gguf"}},
       true,
       required,
       {},
       [](const nlohmann::json& d) { return d["flow"]["blocks"] == 3; }},
      {"HiFT variable naming a missing file",
       {},
       {},
       {{"COSYVOICE3_HIFT_PATH", "/nowhere/h.gguf"}},
       false,
       {},
       {"cosyvoice3_tts: init_hift: failed to read GGUF '/nowhere/h.gguf'\n"}},
      {"HiFT variable empty", {}, {}, {{"COSYVOICE3_HIFT_PATH", ""}}, true, required, {}},
      {"voices variable naming a missing file",
       {},
       {},
       {{"COSYVOICE3_VOICES_PATH", "/nowhere/v.gguf"}},
       false,
       {},
       {"cosyvoice3_tts: init_voices: failed to load GGUF '/nowhere/v.gguf'\n"}},
      {"voices variable empty", {}, {}, {{"COSYVOICE3_VOICES_PATH", ""}}, true, required, {}},
      {"CAM++ variable naming a missing file",
       {{"cosyvoice3-campplus.gguf", "cosyvoice3_campplus"}},
       {},
       {{"COSYVOICE3_CAMPPLUS_PATH", "/nowhere/c.gguf"}},
       true,
       required,
       {"cosyvoice3_tts: init_campplus: failed to read GGUF '/nowhere/c.gguf'\n"}},
      {"CAM++ variable empty",
       {{"cosyvoice3-campplus.gguf", "cosyvoice3_campplus"}},
       {},
       {{"COSYVOICE3_CAMPPLUS_PATH", ""}},
       true,
       {true, true, true, true, false},
       {}},
  };
  for (const Case& k : cases) {
    // Made anew for each case under the same name; the constructor clears what might be left, so
    // files added by one case cannot be found by the next.
    Folder folder("session");
    ASSERT_TRUE(folder.write_all(required_files()));
    ASSERT_TRUE(folder.write_all(k.add)) << k.what;
    // Removing a file that is not there just returns false, so a misspelled name in the table
    // would show up only through the checks further down.
    for (const std::string& r : k.remove) fs::remove(folder.path(r));
    const std::string dir = folder.dir().string();
    // each variable once: set as the case says, else unset
    std::vector<std::unique_ptr<qt::ScopedEnv>> env;
    // Goes over the variables and not over the case's list, so that those a case leaves out are
    // actively unset. A value from the surrounding shell would otherwise redirect the search.
    for (const char* var :
         {"COSYVOICE3_FLOW_PATH", "COSYVOICE3_HIFT_PATH", "COSYVOICE3_VOICES_PATH", "COSYVOICE3_CAMPPLUS_PATH"}) {
      const char* value = nullptr;
      for (const auto& [name, v] : k.env)
        if (std::string(name) == var) value = v;
      // `text` is empty both for an unset variable and for one set to nothing. The pointer `value`
      // keeps the two apart, so it decides below whether null is passed on.
      std::string text = value ? value : "";
      if (text.rfind("{dir}", 0) == 0) text.replace(0, 5, dir);
      // The guards live in `env` until the end of the pass, so the settings hold while the session
      // is opened.
      env.push_back(scoped_env(var, value ? text.c_str() : nullptr));
    }
    sonus_session* s = nullptr;
    const std::string model = folder.path(kModel);
    const std::string err = captured([&] { s = sonus::open_session(model.c_str(), "cosyvoice3-llm", 2, 0); });
    Lines want = k.lines;
    for (std::string& l : want)
      if (auto at = l.find("{dir}"); at != std::string::npos) l.replace(at, 5, dir);
    // Compared before the session is looked at, so the lines of an open that fails are checked as
    // well.
    EXPECT_EQ(family_lines(err), want) << k.what;
    EXPECT_EQ(s != nullptr, k.opens) << k.what << "\n" << err;
    // Normal for the cases that must not open, and it also keeps an unexpected failure from being
    // used as a session.
    if (s == nullptr) continue;
    EXPECT_STREQ(sonus_session_backend_name(s), "cosyvoice3-tts");
    const nlohmann::json d = describe(s);
    EXPECT_EQ(loaded_of(d), k.loaded) << k.what << "\n" << d.dump();
    if (k.holds) {
      EXPECT_TRUE(k.holds(d)) << k.what << "\n" << d.dump();
    }
    // Reached by each opened session, since the checks above record failures without returning.
    // The session is closed before the folder and its files are removed.
    sonus_session_close(s);
  }
}

TEST(CosyVoice3Sessions, PathWithoutFolderAndTheDeveloperTool) {
  Folder folder("tool");
  ASSERT_TRUE(folder.write_all(required_files()));
  auto flow = scoped_env("COSYVOICE3_FLOW_PATH", nullptr);
  // a bare file name looks beside itself in the working folder
  const fs::path was = fs::current_path();
  // The working folder belongs to the whole process. It is put back right after the open, before
  // an ASSERT can return, so later tests are not left in a folder that is about to be deleted.
  fs::current_path(folder.dir());
  sonus_session* s = sonus::open_session(kModel, "cosyvoice3", 1, 0);
  fs::current_path(was);
  ASSERT_NE(s, nullptr);
  const nlohmann::json d = describe(s);
  EXPECT_EQ(loaded_of(d), (Loaded{true, true, true, false, false}));
  // The count passed to open_session arrives unchanged; 1 differs from the 4 that zero would
  // become.
  EXPECT_EQ(d["threads"], 1);
  EXPECT_EQ(d["voices"]["list"][1]["t_mel"], 8);
  EXPECT_EQ(d["voices"]["list"][1]["tokens"], 3);
  // The small model's own token list is far shorter, so this is the filled size that ends with the
  // last special id, 151646.
  EXPECT_EQ(d["vocabulary"], 151647);
  EXPECT_EQ(d["llm"]["hparams"]["n_layers"], 2);
  // 246 is the full set of HiFT names: the four of conv_pre and conv_post and the 242 that
  // hift_core_only_lines() lists.
  EXPECT_EQ(d["hift"]["bound"], 246);
  sonus_session_close(s);

  const std::string model = folder.path(kModel);
  // Runs the tool as a separate process with the full path, as the working folder is back where it
  // was. Its standard output is compared whole, so another printed line there would break the
  // test.
  qt::ProgramRun open = qt::run_program({QDEV_PROGRAM, "engine", "open", model, "cosyvoice3-llm"});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(open.out,
            "name cosyvoice3-llm selects family cosyvoice3\nbackend cosyvoice3-tts family cosyvoice3 threads 4\n");
  qt::ProgramRun inspect = qt::run_program({QDEV_PROGRAM, "engine", "inspect", model, "cosyvoice3-llm"});
  // Stops before the parse, which would throw on the output of a failed run. For the same reason
  // the tool must print nothing but the JSON on standard output.
  ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
  EXPECT_EQ(loaded_of(nlohmann::json::parse(inspect.out)), (Loaded{true, true, true, false, false}));
}

}  // namespace
