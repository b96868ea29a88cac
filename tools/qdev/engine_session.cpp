// qdev engine backends [--buffer N]
//   prints what sonus_list_backends writes into an N-byte buffer (default: room for all)
//   and the length it returns, then what the f32 products run on (sonus_f32_products).
// qdev engine open MODEL BACKEND [--threads N]
//   prints the family the name selects, then opens a session and prints the stored
//   backend name, or fails as the engine does.
// qdev engine together MODEL BACKEND FILE... [--threads N] [--parallel N] [--language L]
//   opens a session, asks it to run N calls at once (default 1) and transcribes every
//   audio FILE (WAV, FLAC, MP3, Ogg) on a thread of its own; prints how many calls the
//   session takes and how many it decodes at once, each file's segments and the wall time.
// qdev engine decode greedy|sample|topk|beam|branched FILE.json|- [--eos N] [--max N] [--width N]
//                    [--k N] [--temperature T] [--seed S] [--penalty P] [--draws N] [--stop A,B...]
//   runs a decoding routine on a hand-made bigram logit table
//   {"prompt": [logits], "next": {"ID": [logits after ID], ...}}. branched is the snapshot
//   beam search (--stop lists end tokens that replace --eos); it also prints the model steps
//   and the snapshots still alive afterwards (0 unless one leaked).
// qdev engine words TOKENS.json|-
//   groups [{"text", "t0", "t1", "p"}, ...] into words as results do.
// qdev engine bpe TEXT
//   prints the bytes a byte-level BPE token text stands for, in hex.
// qdev engine transcribe MODEL BACKEND AUDIO [--threads N] [--verbosity V] [--language L]
//                        [--target T] [--translate] [--beam K] [--max-tokens N] [--exact-threads]
//   opens a session (the verbosity goes to the family's open), sets the session's
//   language, target language, translate switch, beam width and token limit (random weights
//   seldom end by themselves), transcribes the audio file (any format the engine decodes,
//   as 16 kHz mono) and prints the result as JSON. Graphs run on no more threads than the
//   process may use, unless --exact-threads; a last line on standard error tells how many
//   graphs ran on fewer than asked.
// qdev engine inspect MODEL BACKEND [--threads N] [--verbosity V]
//   opens a session and prints what the family's context holds (settings, vocabulary,
//   tensors its run binds and misses, backends, caches) as the family describes it.

#include <ggml-cpu.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/beam_decode.h"
#include "engine/core/sonus_audio.h"
#include "engine/core/sonus_decode.h"
#include "engine/core/sonus_result.h"
#include "engine/core/sonus_session.h"
#include "engine/sonus.h"
#include "testing/sonus_bigram.h"
#include "testing/vibevoice_model.h"
#include "tools/qdev/qdev.h"

namespace {

namespace json = quorle::json;

const char* kUsage =
    "backends [--buffer N] | open MODEL BACKEND [--threads N] | together MODEL BACKEND FILE... [--threads N] "
    "[--parallel N] [--language L] | decode greedy|sample|topk|beam|branched FILE|- [options] | words FILE|- | bpe TEXT | "
    "transcribe MODEL BACKEND AUDIO [--threads N] [--verbosity V] [--language L] [--target T] [--translate] "
    "[--beam K] [--max-tokens N] [--exact-threads] | inspect MODEL BACKEND [--threads N] [--verbosity V]";

template <class T>
bool parse_number(const std::string& text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// --name VALUE options after the positional arguments.
bool options(const qdev::Args& args, size_t from, std::map<std::string, std::string>& out) {
  for (size_t i = from; i < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) {
      std::fprintf(stderr, "error: expected --option VALUE, got '%s'\n", args[i].c_str());
      return false;
    }
    out[args[i].substr(2)] = args[i + 1];
  }
  return true;
}

template <class T>
bool option(const std::map<std::string, std::string>& opts, const char* name, T& value) {
  const auto it = opts.find(name);
  if (it == opts.end()) return true;
  if (parse_number(it->second, value)) return true;
  std::fprintf(stderr, "error: --%s: '%s' is not a number\n", name, it->second.c_str());
  return false;
}

quorle::Result<json::Json> read_json(const std::string& path) {
  std::string text;
  if (path == "-") {
    text = qdev::read_stdin();
  } else {
    std::ifstream in(path);
    if (!in) return quorle::fail("cannot read '" + path + "'");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return json::parse(text);
}

void print_output(const sonus_decoder_output& out) {
  std::string ids = "ids", probs = "probs";
  // appended piece by piece: GCC 12 warns falsely on " " + std::string temporaries
  for (int32_t id : out.ids) (ids += ' ') += std::to_string(id);
  for (float p : out.probs) (probs += ' ') += json::format_f32(p);
  std::printf("%s\n%s\n", ids.c_str(), probs.c_str());
}

// Says why an open failed, in the engine's own words, and gives the exit status.
int no_session() {
  const char* reason = sonus_last_error();
  std::printf("no session%s%s\n", *reason ? ": " : "", reason);
  return 1;
}

int backends(const qdev::Args& args) {
  std::map<std::string, std::string> opts;
  int size = 512;
  if (!options(args, 0, opts) || !option(opts, "buffer", size)) return 2;
  std::string buf(static_cast<size_t>(size > 0 ? size : 1), '\0');
  const int n = sonus_list_backends(size > 0 ? buf.data() : nullptr, size);
  std::printf("%s\nreturned %d\nf32 products on %s\n", buf.c_str(), n, sonus_f32_products());
  return n < 0 ? 1 : 0;
}

int open(const qdev::Args& args) {
  std::map<std::string, std::string> opts;
  int threads = 4;
  if (args.size() < 2 || !options(args, 2, opts) || !option(opts, "threads", threads)) {
    std::fprintf(stderr, "usage: qdev engine open MODEL BACKEND [--threads N]\n");
    return 2;
  }
  if (const sonus_family_row* row = sonus::find_family(args[1])) {
    std::printf("name %s selects family %s\n", args[1].c_str(), row->family);
  } else {
    std::printf("name %s selects no family\n", args[1].c_str());
  }
  sonus_session* s = sonus_session_open(args[0].c_str(), args[1].c_str(), threads);
  if (!s) return no_session();
  std::printf("backend %s family %s threads %d\n", sonus_session_backend_name(s), s->family->family, s->n_threads);
  sonus_session_close(s);
  return 0;
}

int together(const qdev::Args& args) {
  size_t n_files = 2;
  while (n_files < args.size() && args[n_files].rfind("--", 0) != 0) ++n_files;
  std::map<std::string, std::string> opts;
  int threads = 4, parallel = 1;
  if (n_files < 3 || !options(args, n_files, opts) || !option(opts, "threads", threads) ||
      !option(opts, "parallel", parallel)) {
    std::fprintf(stderr, "usage: qdev engine together MODEL BACKEND FILE... [--threads N] [--parallel N] "
                         "[--language L]\n");
    return 2;
  }
  const std::string language = opts.count("language") ? opts["language"] : "";
  std::vector<std::vector<float>> audio;
  for (size_t i = 2; i < n_files; ++i) {
    float* samples = nullptr;
    int32_t count = 0, rate = 0;
    if (sonus_audio_load(args[i].c_str(), &samples, &count, &rate) != 0 || rate != 16000 || count < 1) {
      sonus_audio_free(samples);
      std::fprintf(stderr, "error: '%s' cannot be read as audio\n", args[i].c_str());
      return 1;
    }
    audio.emplace_back(samples, samples + count);
    sonus_audio_free(samples);
  }
  sonus_session* s = sonus_session_open(args[0].c_str(), args[1].c_str(), threads);
  if (!s) return no_session();
  const int taken = sonus_session_set_parallel(s, parallel);
  std::printf("%d taken at once, %d decoding at once\n", taken, std::min(taken, s->decoding));
  std::vector<std::string> printed(audio.size());
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    for (size_t k = 0; k < audio.size(); ++k)
      workers.emplace_back([&, k] {
        sonus_result* r = sonus_session_transcribe_ex(s, audio[k].data(), static_cast<int>(audio[k].size()),
                                                      language.c_str());
        std::string& out = printed[k];
        out = args[2 + k] + "\n";
        if (!r) out += "  failed\n";
        for (int i = 0; r && i < sonus_result_n_segments(r); ++i)
          out += "  [" + std::to_string(sonus_result_segment_t0(r, i)) + " " +
                 std::to_string(sonus_result_segment_t1(r, i)) + "] " + sonus_result_segment_text(r, i) + "\n";
        sonus_result_free(r);
      });
    for (auto& w : workers) w.join();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& p : printed) std::fputs(p.c_str(), stdout);
  std::printf("%.2f s\n", seconds);
  sonus_session_close(s);
  return 0;
}

int decode(const qdev::Args& args) {
  std::map<std::string, std::string> opts;
  if (args.size() < 2 || !options(args, 2, opts)) {
    std::fprintf(stderr, "usage: qdev engine decode greedy|sample|topk|beam|branched FILE|- [options]\n");
    return 2;
  }
  auto value = read_json(args[1]);
  if (!value) {
    std::fprintf(stderr, "error: %s\n", value.error().c_str());
    return 1;
  }
  auto model = quorle::testing::bigram_from_json(*value);
  if (!model) {
    std::fprintf(stderr, "error: %s\n", model.error().c_str());
    return 1;
  }
  int eos = 2, max_new = 512, width = 1, k = 5, draws = 1;
  float temperature = 0.0f, penalty = 0.0f;
  uint64_t seed = 0;
  if (!option(opts, "eos", eos) || !option(opts, "max", max_new) || !option(opts, "width", width) ||
      !option(opts, "k", k) || !option(opts, "draws", draws) || !option(opts, "temperature", temperature) ||
      !option(opts, "penalty", penalty) || !option(opts, "seed", seed)) {
    return 2;
  }
  const std::string& mode = args[0];
  const int n_vocab = model->n_vocab();
  const float* prompt = model->prompt.data();
  if (mode == "greedy") {
    const int first = sonus_argmax(prompt, n_vocab);
    sonus_greedy_params p;
    p.max_new_tokens = max_new;
    p.eos_id = eos;
    p.n_vocab = n_vocab;
    p.temperature = temperature;
    p.frequency_penalty = penalty;
    p.seed = seed;
    print_output(sonus_llm_greedy_decode(&*model, first, sonus_softmax_norm(prompt, n_vocab, prompt[first]), 0,
                                         quorle::testing::BigramModel::embed, quorle::testing::BigramModel::step, p));
  } else if (mode == "beam") {
    sonus_beam_params p;
    p.max_new_tokens = max_new;
    p.eos_id = eos;
    p.n_vocab = n_vocab;
    p.beam_width = width;
    print_output(sonus_beam_decode_llm(&*model, prompt, quorle::testing::BigramModel::embed,
                                       quorle::testing::BigramModel::step, p));
  } else if (mode == "branched") {
    core_beam_decode::Config cfg;
    cfg.max_tokens = max_new;
    cfg.eot_id = eos;
    cfg.vocab_size = n_vocab;
    cfg.beam_size = width;
    if (opts.count("stop")) {
      const std::string& list = opts["stop"];
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        int id = 0;
        if (!parse_number(list.substr(at, comma - at), id)) {
          std::fprintf(stderr, "error: --stop: '%s' is not a list of token ids\n", list.c_str());
          return 2;
        }
        cfg.stop_ids.push_back(id);
        at = comma + 1;
      }
    }
    // the bigram model has no state beyond the token fed, so a snapshot is only counted
    int live = 0;
    auto save = [&](quorle::testing::BigramModel*) -> void* {
      ++live;
      return new int(0);
    };
    auto restore = [](quorle::testing::BigramModel*, void*) {};
    auto release = [&](void* s) {
      --live;
      delete static_cast<int*>(s);
    };
    auto step = [](quorle::testing::BigramModel* m, int token, int position) {
      const float e = static_cast<float>(token);
      return quorle::testing::BigramModel::step(m, &e, 1, position, nullptr, nullptr);
    };
    const core_beam_decode::Result r =
        core_beam_decode::run_with_probs_branched(&*model, prompt, save, restore, release, step, cfg);
    print_output({std::vector<int32_t>(r.tokens.begin(), r.tokens.end()), r.probs});
    std::printf("steps %d snapshots %d\n", model->steps, live);
  } else if (mode == "topk") {
    std::vector<int32_t> ids;
    std::vector<double> lp;
    sonus_topk_logprobs(prompt, n_vocab, k, ids, lp);
    for (size_t i = 0; i < ids.size(); ++i) std::printf("%d %s\n", ids[i], json::format_f64(lp[i]).c_str());
  } else if (mode == "sample") {
    if (!(temperature > 0.0f)) {
      std::fprintf(stderr, "error: sample needs --temperature above 0\n");
      return 2;
    }
    std::mt19937_64 rng(seed);
    std::string line = "ids";
    for (int i = 0; i < draws; ++i)
      (line += ' ') += std::to_string(sonus_sample_token(prompt, n_vocab, temperature, rng));
    std::printf("%s\n", line.c_str());
  } else {
    std::fprintf(stderr, "error: unknown routine '%s'\n", mode.c_str());
    return 2;
  }
  return 0;
}

int words(const qdev::Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: qdev engine words FILE|-\n");
    return 2;
  }
  auto value = read_json(args[0]);
  if (!value || !value->is_array()) {
    std::fprintf(stderr, "error: %s\n", value ? "expected an array of tokens" : value.error().c_str());
    return 1;
  }
  std::vector<sonus_token> tokens;
  for (const auto& t : *value) {
    if (!t.is_object()) {
      std::fprintf(stderr, "error: expected token objects\n");
      return 1;
    }
    tokens.push_back({t.value("text", std::string()),
                      t.value("t0", int64_t{-1}),
                      t.value("t1", int64_t{-1}),
                      t.value("p", -1.0f),
                      {}});
  }
  for (const auto& w : sonus::split_words(tokens)) {
    json::Json out = {{"text", w.text}, {"t0", w.t0}, {"t1", w.t1}, {"p", w.p}};
    std::printf("%s\n", json::dump(out, json::Style::Compact).c_str());
  }
  return 0;
}

int bpe(const qdev::Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: qdev engine bpe TEXT\n");
    return 2;
  }
  std::string line;
  for (unsigned char c : sonus::bpe_token_bytes(args[0])) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", c);
    line += hex;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

json::Json result_json(const sonus_result& r) {
  auto token_json = [](const sonus_token& t) {
    return json::Json{{"text", t.text}, {"t0", t.t0}, {"t1", t.t1}, {"p", t.p}};
  };
  json::Json segments = json::Json::array();
  for (const sonus_segment& seg : r.segments) {
    json::Json tokens = json::Json::array(), words = json::Json::array();
    // families that group words keep their decoder's tokens beside them
    for (const auto& t : seg.pieces.empty() ? seg.tokens : seg.pieces) tokens.push_back(token_json(t));
    for (const auto& w : seg.tokens) words.push_back(token_json(w));
    segments.push_back({{"text", seg.text}, {"t0", seg.t0}, {"t1", seg.t1}, {"tokens", tokens}, {"words", words}});
  }
  return json::Json{{"segments", segments}};
}

int transcribe(const qdev::Args& args) {
  const char* usage =
      "usage: qdev engine transcribe MODEL BACKEND AUDIO [--threads N] [--verbosity V] [--language L] [--target T] "
      "[--translate] [--beam K] [--max-tokens N] [--exact-threads]\n";
  qdev::Args rest;
  bool translate = false, exact_threads = false;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--translate") {
      translate = true;
    } else if (args[i] == "--exact-threads") {
      exact_threads = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  std::map<std::string, std::string> opts;
  int threads = 4, verbosity = 0, beam = 1, max_tokens = 0;
  if (args.size() < 3 || !options(rest, 0, opts) || !option(opts, "threads", threads) ||
      !option(opts, "verbosity", verbosity) || !option(opts, "beam", beam) || !option(opts, "max-tokens", max_tokens)) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  float* samples = nullptr;
  int32_t count = 0;
  if (sonus_audio_load(args[2].c_str(), &samples, &count, nullptr) != 0 || samples == nullptr) {
    std::fprintf(stderr, "error: cannot read audio from '%s'\n", args[2].c_str());
    return 1;
  }
  ggml_cpu_set_threads_follow_load(!exact_threads);
  sonus_session* s = sonus::open_session(args[0].c_str(), args[1].c_str(), threads, verbosity);
  if (!s) {
    sonus_audio_free(samples);
    return no_session();
  }
  if (opts.count("language")) s->language = opts["language"];
  if (opts.count("target")) s->target_language = opts["target"];
  s->translate = translate;
  s->beam_size = beam;
  if (max_tokens > 0) s->max_new_tokens = max_tokens;
  sonus_result* r = sonus_session_transcribe_ex(s, samples, count, opts.count("language") ? opts["language"].c_str()
                                                                                          : nullptr);
  sonus_audio_free(samples);
  int rc = 0;
  if (r) {
    std::printf("%s\n", json::dump(result_json(*r)).c_str());
  } else {
    const char* reason = sonus_last_error();
    std::printf("no result%s%s\n", *reason ? ": " : "", reason);
    rc = 1;
  }
  sonus_result_free(r);
  sonus_session_close(s);
  int64_t graphs = 0, fewer = 0;
  int fewest = 0, most = 0;
  ggml_cpu_graphs_on_load(&graphs, &fewer);
  ggml_cpu_graph_threads_ran(&fewest, &most);
  std::fprintf(stderr,
               "graphs: %lld, on fewer threads than asked: %lld, on %d to %d threads of %d asked (cores available: "
               "%d)\n",
               static_cast<long long>(graphs), static_cast<long long>(fewer), fewest, most, threads,
               ggml_cpu_cores_available());
  return rc;
}

int inspect(const qdev::Args& args) {
  std::map<std::string, std::string> opts;
  int threads = 4, verbosity = 0;
  if (args.size() < 2 || !options(args, 2, opts) || !option(opts, "threads", threads) ||
      !option(opts, "verbosity", verbosity)) {
    std::fprintf(stderr, "usage: qdev engine inspect MODEL BACKEND [--threads N] [--verbosity V]\n");
    return 2;
  }
  sonus_session* s = sonus::open_session(args[0].c_str(), args[1].c_str(), threads, verbosity);
  if (!s) return no_session();
  char* text = s->ops && s->ops->describe ? s->ops->describe(s->ctx) : nullptr;
  int rc = 0;
  if (text) {
    std::printf("%s\n", text);
  } else {
    std::printf("family %s has no description\n", s->family->family);
    rc = 1;
  }
  std::free(text);
  sonus_session_close(s);
  return rc;
}

int engine(const qdev::Args& args) {
  const qdev::Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const std::string what = args.empty() ? "" : args[0];
  if (what == "backends") return backends(rest);
  if (what == "open") return open(rest);
  if (what == "together") return together(rest);
  if (what == "decode") return decode(rest);
  if (what == "words") return words(rest);
  if (what == "bpe") return bpe(rest);
  if (what == "transcribe") return transcribe(rest);
  if (what == "inspect") return inspect(rest);
  std::fprintf(stderr, "usage: qdev engine %s\n", kUsage);
  return 2;
}

qdev::Subcommand engine_command("engine", kUsage, engine);

// Referencing the synthetic model keeps its layout registered for `qdev gguf write`.
[[gnu::used]] auto* const keep_vibevoice_layout = &quorle::testing::vibevoice_model;

}  // namespace
