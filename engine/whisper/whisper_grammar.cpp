/*
 * Stubs that accept no grammar: every call returns or leaves its arguments untouched, so token
 * scores pass through unchanged.
 */
#include "engine/whisper/whisper_impl.h"

whisper_grammar_state whisper_grammar_init(const whisper_full_options&) { return {}; }
void whisper_grammar_apply(const whisper_context&, const whisper_grammar_state&, float, float*) {}
void whisper_grammar_accept(const whisper_context&, whisper_grammar_state&, whisper_token_id) {}
