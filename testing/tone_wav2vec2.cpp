/*
 * Builds the command lines of two outside programs, python3 with the model script and sox, and
 * hands them to run_tool.
 */
#include "testing/tone_wav2vec2.h"

#include "testing/fixtures.h"

namespace quorle::testing {

void write_tone_wav2vec2_onnx(const std::filesystem::path& out, const ToneModelOptions& options) {
  std::vector<std::string> args{std::string(QUORLE_SOURCE_TREE) + "/testing/tone_wav2vec2_onnx.py", out.string(),
                                "--output-name", options.output_name};
  // The flags are passed only when set; otherwise the script keeps its own defaults.
  if (options.rank1) args.push_back("--rank1");
  if (options.int64) args.push_back("--int64");
  run_tool("/usr/bin/python3", args);
}

void write_three_tones_wav(const std::filesystem::path& out) {
  // Each ":" starts a new sox effects chain, so the pieces follow one another in the output; a
  // sine of 0 Hz is silence.
  run_tool("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", out.string(), "synth", "0.2", "sine", "0", ":",
                   "synth", "0.3", "sine", "440", ":", "synth", "0.2", "sine", "0", ":", "synth", "0.3", "sine",
                   "660", ":", "synth", "0.1", "sine", "0", ":", "synth", "0.4", "sine", "880", ":", "synth", "0.2",
                   "sine", "0"});
}

}  // namespace quorle::testing
