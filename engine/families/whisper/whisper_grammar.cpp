// Grammar-constrained decoding: each decoder follows a context-free grammar over code
// points with a set of parse stacks; tokens the grammar cannot continue with get their
// logits lowered (a soft constraint), and every kept token moves the stacks on.

#include <cstring>

#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"

namespace {

using Item = whisper_grammar_item;
using Stack = std::vector<const Item*>;
using Rules = std::vector<std::vector<Item>>;

// Both kinds close an alternative: a branch has another alternative behind it, a stop ends the
// rule. Callers test this before pushing an element, so no stack holds an end marker.
bool is_end(const Item* pos) { return pos->type == SONUS_GRETYPE_STOP || pos->type == SONUS_GRETYPE_BRANCH; }

bool is_char_class(const Item* pos) {
  return pos->type == SONUS_GRETYPE_CHAR_IN || pos->type == SONUS_GRETYPE_CHAR_NOT;
}

// Rewrites the top of the stack until it is a character class or the stack is empty, and appends
// one stack per way of getting there. With r = "a" | "", a reference to r followed by x gives the
// stacks [x, a] and [x].
void expand_stack(const Rules& rules, const Stack& stack, std::vector<Stack>& out) {
  if (stack.empty()) {
    out.push_back(stack);
    return;
  }
  const Item* pos = stack.back();
  if (pos->type == SONUS_GRETYPE_REF) {
    const Item* sub = rules[pos->value].data();
    while (true) {
      Stack next(stack.begin(), stack.end() - 1);
      // What follows the reference goes under the sub-rule, so that parsing resumes there. When
      // nothing follows, nothing is pushed and finished rules leave no trace on the stack.
      if (!is_end(pos + 1)) next.push_back(pos + 1);
      if (!is_end(sub)) next.push_back(sub);
      expand_stack(rules, next, out);
      while (!is_end(sub)) ++sub;
      if (sub->type != SONUS_GRETYPE_BRANCH) break;
      ++sub;
    }
  } else if (is_char_class(pos)) {
    out.push_back(stack);
  } else {
    SONUS_ASSERT(false);
  }
}

// Whether the class at pos admits c, and the element after the class.
std::pair<bool, const Item*> char_matches(const Item* pos, uint32_t c) {
  const bool is_positive_char = pos->type == SONUS_GRETYPE_CHAR_IN;
  SONUS_ASSERT(is_positive_char || pos->type == SONUS_GRETYPE_CHAR_NOT);
  bool found = false;
  do {
    // Looking one element ahead stays in bounds because whisper_grammar_start closes each rule
    // with a stop element.
    if (pos[1].type == SONUS_GRETYPE_CHAR_UPTO) {
      found = found || (pos->value <= c && c <= pos[1].value);
      pos += 2;
    } else {
      found = found || pos->value == c;
      pos += 1;
    }
  } while (pos->type == SONUS_GRETYPE_CHAR_MORE);
  // A negated class admits c when no entry matched: for [^a-z] and 'm', found is true and the
  // class is not positive, so the answer is false.
  return {found == is_positive_char, pos};
}

// Whether some code point the unfinished sequence can still become is admitted.
bool partial_matches(const Item* pos, const whisper_utf8_remainder& partial) {
  const bool is_positive_char = pos->type == SONUS_GRETYPE_CHAR_IN;
  SONUS_ASSERT(is_positive_char || pos->type == SONUS_GRETYPE_CHAR_NOT);
  const int n = partial.bytes_remaining;
  if (n < 0 || (n == 1 && partial.value < 2)) return false;  // invalid, or an overlong two-byte form
  // The missing bytes bring 6 bits each, which bounds the code points still possible. After the
  // byte 0xE2 the value is 2 with n = 2, so low is 0x2000 and high is 0x2FFF.
  uint32_t low = partial.value << (6 * n);
  const uint32_t high = low | ((1u << (6 * n)) - 1);
  // With zero bits so far, the smallest values would be overlong forms, so the range starts at the
  // first code point that needs this length: 0x800 for three bytes, 0x10000 for four.
  if (low == 0) {
    if (n == 2) low = 1u << 11;
    if (n == 3) low = 1u << 16;
  }
  do {
    if (pos[1].type == SONUS_GRETYPE_CHAR_UPTO) {
      if (pos->value <= high && low <= pos[1].value) return is_positive_char;
      pos += 2;
    } else {
      if (low <= pos->value && pos->value <= high) return is_positive_char;
      pos += 1;
    }
  } while (pos->type == SONUS_GRETYPE_CHAR_MORE);
  return !is_positive_char;
}

// Moves the stacks over one code point and returns the survivors. An empty stack is a finished
// parse and can take no further character, so it drops out here; an empty result means no parse
// accepts c.
std::vector<Stack> step(const Rules& rules, const std::vector<Stack>& stacks, uint32_t c) {
  std::vector<Stack> out;
  for (const auto& stack : stacks) {
    if (stack.empty()) continue;
    const auto [ok, after] = char_matches(stack.back(), c);
    if (!ok) continue;
    Stack next(stack.begin(), stack.end() - 1);
    if (!is_end(after)) next.push_back(after);
    expand_stack(rules, next, out);
  }
  return out;
}

struct Candidate {
  whisper_token_id id;
  // Borrowed from the decoded arrays in whisper_grammar_mask_logits, which must outlive the
  // candidates.
  const uint32_t* code_points;  // ends with 0
  whisper_utf8_remainder partial;
};

// Declared ahead because it and filter_on_stack call each other, going one code point deeper per
// round.
std::vector<Candidate> filter_candidates(const Rules& rules, const std::vector<Stack>& stacks,
                                         const std::vector<Candidate>& candidates);

std::vector<Candidate> filter_on_stack(const Rules& rules, const Stack& stack,
                                       const std::vector<Candidate>& candidates) {
  std::vector<Candidate> rejects;
  // The grammar is complete on this stack, so a candidate passes only if it has no code point and
  // no unfinished sequence left.
  if (stack.empty()) {
    for (const auto& c : candidates)
      if (*c.code_points != 0 || c.partial.bytes_remaining != 0) rejects.push_back(c);
    return rejects;
  }
  const Item* pos = stack.back();
  std::vector<Candidate> next;
  for (const auto& c : candidates) {
    // No whole code point is left: the candidate has matched so far, and just its unfinished bytes
    // can still rule it out.
    if (*c.code_points == 0) {
      if (c.partial.bytes_remaining != 0 && !partial_matches(pos, c.partial)) rejects.push_back(c);
    } else if (char_matches(pos, *c.code_points).first) {
      next.push_back({c.id, c.code_points + 1, c.partial});
    } else {
      rejects.push_back(c);
    }
  }
  // The 0 is a dummy; this call is made for the position after the class, which does not depend on
  // the character.
  const Item* after = char_matches(pos, 0).second;
  Stack rest(stack.begin(), stack.end() - 1);
  if (!is_end(after)) rest.push_back(after);
  std::vector<Stack> next_stacks;
  expand_stack(rules, rest, next_stacks);
  for (auto r : filter_candidates(rules, next_stacks, next)) {
    // Undoes the advance made for the deeper round. The caller may hand the rejects to another
    // stack, which has to test them from the same code point as this one did.
    r.code_points -= 1;
    rejects.push_back(r);
  }
  return rejects;
}

// A candidate stays rejected only when every stack rejects it.
std::vector<Candidate> filter_candidates(const Rules& rules, const std::vector<Stack>& stacks,
                                         const std::vector<Candidate>& candidates) {
  // An empty candidate list also ends the mutual recursion, once the longest token text is used
  // up.
  if (stacks.empty() || candidates.empty()) return {};
  std::vector<Candidate> rejects = filter_on_stack(rules, stacks[0], candidates);
  for (size_t i = 1; i < stacks.size() && !rejects.empty(); ++i) rejects = filter_on_stack(rules, stacks[i], rejects);
  return rejects;
}

}  // namespace

// Decodes text as the continuation of an earlier unfinished sequence. The code points end with a
// 0, and the returned remainder carries an incomplete last character to the next token. Malformed
// input gives a lone 0 and a remainder of -1, which partial_matches refuses.
std::pair<std::vector<uint32_t>, whisper_utf8_remainder> whisper_utf8_decode_prefix(const std::string& text,
                                                                                    whisper_utf8_remainder partial) {
  // Sequence length by the first byte's high four bits. Continuation bytes (8 to 11) map to 0, so
  // remaining becomes -1 and a text starting a character with one is invalid.
  static const int lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
  const auto invalid = [] { return std::pair{std::vector<uint32_t>{0}, whisper_utf8_remainder{0, -1}}; };
  std::vector<uint32_t> out;
  size_t pos = 0;
  uint32_t value = partial.value;
  int remaining = partial.bytes_remaining;
  while (pos < text.size() && remaining > 0) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if ((byte >> 6) != 2) return invalid();
    value = (value << 6) + (byte & 0x3Fu);
    ++pos;
    --remaining;
  }
  if (partial.bytes_remaining > 0 && remaining == 0) out.push_back(value);
  while (pos < text.size()) {
    const auto first = static_cast<unsigned char>(text[pos]);
    remaining = lookup[first >> 4] - 1;
    if (remaining < 0) return invalid();
    // Strips the length marker from the first byte: for 0xE2 remaining is 2, the mask is 0x1F and
    // the value is 2.
    value = first & ((1u << (7 - remaining)) - 1);
    ++pos;
    while (pos < text.size() && remaining > 0) {
      value = (value << 6) + (static_cast<unsigned char>(text[pos]) & 0x3Fu);
      ++pos;
      --remaining;
    }
    if (remaining == 0) out.push_back(value);
  }
  out.push_back(0);
  return {out, {value, remaining}};
}

// Builds the initial stacks, one or more per alternative of the start rule. Missing rules or a
// start index out of range give a state without rules, for which the other grammar functions
// return at once.
whisper_grammar_state whisper_grammar_start(const whisper_grammar_item* const* rules, size_t n_rules,
                                            size_t start_rule) {
  whisper_grammar_state g;
  if (!rules || start_rule >= n_rules) return g;
  // The stacks point into this copy, so the state shares ownership of it and the caller's arrays
  // are not needed afterwards. The rules must not change once the first pointer is taken.
  auto copy = std::make_shared<Rules>();
  for (size_t i = 0; i < n_rules; ++i) {
    std::vector<Item> rule;
    for (const Item* p = rules[i]; p->type != SONUS_GRETYPE_STOP; ++p) rule.push_back(*p);
    rule.push_back({SONUS_GRETYPE_STOP, 0});
    copy->push_back(std::move(rule));
  }
  const Item* pos = (*copy)[start_rule].data();
  while (true) {
    Stack stack;
    if (!is_end(pos)) stack.push_back(pos);
    expand_stack(*copy, stack, g.stacks);
    while (!is_end(pos)) ++pos;
    if (pos->type != SONUS_GRETYPE_BRANCH) break;
    ++pos;
  }
  g.rules = std::move(copy);
  return g;
}

// Expects the kept tokens in order, since both the stacks and the unfinished bytes carry over.
// Once no stack is left it does nothing, and neither does the masking.
void whisper_grammar_take_token(const whisper_context& ctx, whisper_grammar_state& grammar, whisper_token_id id) {
  if (!grammar.rules || grammar.stacks.empty()) return;
  const std::string& text = ctx.vocab.text_or_empty(id);
  if (text.rfind("[_", 0) == 0) return;  // special tokens say nothing about the text
  const auto [code_points, partial] = whisper_utf8_decode_prefix(text, grammar.partial);
  // Stops before the last element, which is the terminating 0 and not part of the text.
  for (size_t i = 0; i + 1 < code_points.size(); ++i)
    grammar.stacks = step(*grammar.rules, grammar.stacks, code_points[i]);
  grammar.partial = partial;
}

void whisper_grammar_mask_logits(const whisper_context& ctx, const whisper_full_options& params, float* logits,
                                 const whisper_grammar_state& grammar) {
  if (!grammar.rules || grammar.stacks.empty()) return;
  const int eot = ctx.vocab.eot;
  // Sized up front with one array per text token, so that the pointers stored in the candidates
  // stay valid while the list grows.
  std::vector<std::vector<uint32_t>> decoded(static_cast<size_t>(eot));
  std::vector<Candidate> candidates;
  for (whisper_token_id id = 0; id < eot; ++id) {
    const std::string& text = ctx.vocab.text_or_empty(id);
    if (text.empty()) continue;
    auto [code_points, partial] = whisper_utf8_decode_prefix(text, grammar.partial);
    decoded[id] = std::move(code_points);
    candidates.push_back({id, decoded[id].data(), partial});
  }
  for (const auto& r : filter_candidates(*grammar.rules, grammar.stacks, candidates))
    logits[r.id] -= params.grammar_logit_penalty;
}
