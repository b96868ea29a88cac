/*
 * Rewrites numbers spelled out in seven European languages as digits, and percent phrases as a %
 * sign. A written word is split into vocabulary entries, and evaluate checks the sequence of
 * entries against a small number grammar while adding up the value; a sequence that does not fit
 * yields nothing, and the callers then keep the wording. On top of that, one function replaces
 * numbers inside running text and another finds a number standing before a percent phrase.
 * transform_nums applies both to each segment's text and to its timed words, with a separate, more
 * cautious route for English.
 */
#include "text/number_words.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include "text/regex.h"
#include "text/segment_helpers.h"
#include "text/utf8.h"

namespace quorle::text {
namespace {

using L = NumberLanguage;

// The grammatical role of an entry, which evaluate uses to decide what may follow what. Hundred
// multiplies the number before it, Hundreds is a finished value such as doscientos, and Big covers
// thousand and above.
enum class Kind { Zero, Unit, Teen, Tens, Hundreds, Hundred, Big, Connector, Point };

struct Entry {
  Kind kind;
  std::uint64_t value = 0;
};

using Vocabulary = std::map<std::string, Entry, std::less<>>;

// emplace keeps an entry that is already there, so a spelling added twice would keep its first
// meaning.
void add(Vocabulary& v, Kind k, std::uint64_t value, std::initializer_list<const char*> words) {
  for (const char* w : words) v.emplace(w, Entry{k, value});
}

Vocabulary build_vocabulary(L lang) {
  Vocabulary v;
  // The position of a row gives its value: rows 0 to 19 are 0 to 19, and from row 20 on they are
  // the tens, so row 27 is (27 - 18) * 10 = 90. A row left out or inserted shifts the values of
  // all rows after it.
  auto units = [&](std::initializer_list<std::initializer_list<const char*>> rows) {
    std::uint64_t n = 0;
    for (auto row : rows) {
      add(v, n == 0 ? Kind::Zero : n < 10 ? Kind::Unit : n < 20 ? Kind::Teen : Kind::Tens,
          n < 20 ? n : (n - 18) * 10, row);
      ++n;
    }
  };
  switch (lang) {
    case L::English:
      units({{"zero"}, {"one"}, {"two"}, {"three"}, {"four"}, {"five"}, {"six"}, {"seven"}, {"eight"}, {"nine"},
             {"ten"}, {"eleven"}, {"twelve"}, {"thirteen"}, {"fourteen"}, {"fifteen"}, {"sixteen"}, {"seventeen"},
             {"eighteen"}, {"nineteen"}, {"twenty"}, {"thirty"}, {"forty"}, {"fifty"}, {"sixty"}, {"seventy"},
             {"eighty"}, {"ninety"}});
      add(v, Kind::Hundred, 100, {"hundred"});
      add(v, Kind::Big, 1000, {"thousand"});
      add(v, Kind::Big, 1000000, {"million"});
      add(v, Kind::Big, 1000000000, {"billion"});
      add(v, Kind::Connector, 0, {"and"});
      add(v, Kind::Point, 0, {"point"});
      break;
    case L::French:
      // Hyphenated numbers are listed without the hyphen, since tokens_of drops it. The empty row
      // holds the place of 70, so that quatrevingt stays at 80 and nonante at 90.
      units({{"zéro"}, {"un", "une"}, {"deux"}, {"trois"}, {"quatre"}, {"cinq"}, {"six"}, {"sept"}, {"huit"},
             {"neuf"}, {"dix"}, {"onze"}, {"douze"}, {"treize"}, {"quatorze"}, {"quinze"}, {"seize"},
             {"dixsept"}, {"dixhuit"}, {"dixneuf"}, {"vingt", "vingts"}, {"trente"}, {"quarante"}, {"cinquante"},
             {"soixante"}, {}, {"quatrevingt", "quatrevingts", "huitante", "octante"}, {"nonante"}});
      add(v, Kind::Tens, 70, {"septante"});
      add(v, Kind::Hundred, 100, {"cent", "cents"});
      add(v, Kind::Big, 1000, {"mille", "mil"});
      add(v, Kind::Big, 1000000, {"million", "millions"});
      add(v, Kind::Big, 1000000000, {"milliard", "milliards"});
      add(v, Kind::Connector, 0, {"et"});
      add(v, Kind::Point, 0, {"virgule"});
      break;
    case L::Spanish:
      // The accented units and «veinti» serve the fused twenties: veintidós splits into 20 and 2.
      units({{"cero"}, {"uno", "un", "una", "ún"}, {"dos", "dós"}, {"tres", "trés"}, {"cuatro"}, {"cinco"},
             {"seis", "séis"}, {"siete"}, {"ocho"}, {"nueve"}, {"diez"}, {"once"}, {"doce"}, {"trece"},
             {"catorce"}, {"quince"}, {"dieciséis", "dieciseis"}, {"diecisiete"}, {"dieciocho"}, {"diecinueve"},
             {"veinte", "veinti"}, {"treinta"}, {"cuarenta"}, {"cincuenta"}, {"sesenta"}, {"setenta"},
             {"ochenta"}, {"noventa"}});
      add(v, Kind::Hundred, 100, {"cien", "ciento"});
      add(v, Kind::Hundreds, 200, {"doscientos", "doscientas"});
      add(v, Kind::Hundreds, 300, {"trescientos", "trescientas"});
      add(v, Kind::Hundreds, 400, {"cuatrocientos", "cuatrocientas"});
      add(v, Kind::Hundreds, 500, {"quinientos", "quinientas"});
      add(v, Kind::Hundreds, 600, {"seiscientos", "seiscientas"});
      add(v, Kind::Hundreds, 700, {"setecientos", "setecientas"});
      add(v, Kind::Hundreds, 800, {"ochocientos", "ochocientas"});
      add(v, Kind::Hundreds, 900, {"novecientos", "novecientas"});
      add(v, Kind::Big, 1000, {"mil"});
      // The largest Spanish entry. «mil millones» still works, because evaluate multiplies the
      // 1000 read so far by the million.
      add(v, Kind::Big, 1000000, {"millón", "millon", "millones"});
      add(v, Kind::Connector, 0, {"y"});
      add(v, Kind::Point, 0, {"coma", "punto"});
      break;
    case L::German:
      units({{"null"}, {"ein", "eins", "eine"}, {"zwei", "zwo"}, {"drei"}, {"vier"}, {"fünf"}, {"sechs"},
             {"sieben"}, {"acht"}, {"neun"}, {"zehn"}, {"elf"}, {"zwölf"}, {"dreizehn"}, {"vierzehn"},
             {"fünfzehn"}, {"sechzehn"}, {"siebzehn"}, {"achtzehn"}, {"neunzehn"}, {"zwanzig"},
             {"dreißig", "dreissig"}, {"vierzig"}, {"fünfzig"}, {"sechzig"}, {"siebzig"}, {"achtzig"},
             {"neunzig"}});
      add(v, Kind::Hundred, 100, {"hundert"});
      add(v, Kind::Big, 1000, {"tausend"});
      add(v, Kind::Big, 1000000, {"million", "millionen"});
      add(v, Kind::Big, 1000000000, {"milliarde", "milliarden"});
      add(v, Kind::Connector, 0, {"und"});
      add(v, Kind::Point, 0, {"komma"});
      break;
    case L::Italian:
      // The clipped tens without their final vowel are needed for forms such as ventuno and
      // ventotto, which split into vent + uno and vent + otto.
      units({{"zero"}, {"uno", "un", "una"}, {"due"}, {"tre", "tré"}, {"quattro"}, {"cinque"}, {"sei"},
             {"sette"}, {"otto"}, {"nove"}, {"dieci"}, {"undici"}, {"dodici"}, {"tredici"}, {"quattordici"},
             {"quindici"}, {"sedici"}, {"diciassette"}, {"diciotto"}, {"diciannove"}, {"venti", "vent"},
             {"trenta", "trent"}, {"quaranta", "quarant"}, {"cinquanta", "cinquant"}, {"sessanta", "sessant"},
             {"settanta", "settant"}, {"ottanta", "ottant"}, {"novanta", "novant"}});
      add(v, Kind::Hundred, 100, {"cento"});
      add(v, Kind::Big, 1000, {"mille", "mila"});
      add(v, Kind::Big, 1000000, {"milione", "milioni"});
      add(v, Kind::Big, 1000000000, {"miliardo", "miliardi"});
      add(v, Kind::Connector, 0, {"e"});
      add(v, Kind::Point, 0, {"virgola"});
      break;
    case L::Portuguese:
      units({{"zero"}, {"um", "uma"}, {"dois", "duas"}, {"três", "tres"}, {"quatro"}, {"cinco"}, {"seis"},
             {"sete"}, {"oito"}, {"nove"}, {"dez"}, {"onze"}, {"doze"}, {"treze"}, {"catorze", "quatorze"},
             {"quinze"}, {"dezesseis", "dezasseis"}, {"dezessete", "dezassete"}, {"dezoito"},
             {"dezenove", "dezanove"}, {"vinte"}, {"trinta"}, {"quarenta"}, {"cinquenta"}, {"sessenta"},
             {"setenta"}, {"oitenta"}, {"noventa"}});
      add(v, Kind::Hundred, 100, {"cem", "cento"});
      add(v, Kind::Hundreds, 200, {"duzentos", "duzentas"});
      add(v, Kind::Hundreds, 300, {"trezentos", "trezentas"});
      add(v, Kind::Hundreds, 400, {"quatrocentos", "quatrocentas"});
      add(v, Kind::Hundreds, 500, {"quinhentos", "quinhentas"});
      add(v, Kind::Hundreds, 600, {"seiscentos", "seiscentas"});
      add(v, Kind::Hundreds, 700, {"setecentos", "setecentas"});
      add(v, Kind::Hundreds, 800, {"oitocentos", "oitocentas"});
      add(v, Kind::Hundreds, 900, {"novecentos", "novecentas"});
      add(v, Kind::Big, 1000, {"mil"});
      add(v, Kind::Big, 1000000, {"milhão", "milhões", "milhao", "milhoes"});
      add(v, Kind::Big, 1000000000, {"bilhão", "bilhões", "bilião", "biliões"});
      add(v, Kind::Connector, 0, {"e"});
      add(v, Kind::Point, 0, {"vírgula", "virgula"});
      break;
    case L::Dutch:
      units({{"nul"}, {"een", "één"}, {"twee"}, {"drie"}, {"vier"}, {"vijf"}, {"zes"}, {"zeven"}, {"acht"},
             {"negen"}, {"tien"}, {"elf"}, {"twaalf"}, {"dertien"}, {"veertien"}, {"vijftien"}, {"zestien"},
             {"zeventien"}, {"achttien"}, {"negentien"}, {"twintig"}, {"dertig"}, {"veertig"}, {"vijftig"},
             {"zestig"}, {"zeventig"}, {"tachtig"}, {"negentig"}});
      add(v, Kind::Hundred, 100, {"honderd"});
      add(v, Kind::Big, 1000, {"duizend"});
      add(v, Kind::Big, 1000000, {"miljoen"});
      add(v, Kind::Big, 1000000000, {"miljard"});
      // The form with a diaeresis is the connector inside compounds such as tweeëntwintig: 2,
      // connector, 20.
      add(v, Kind::Connector, 0, {"en", "ën"});
      add(v, Kind::Point, 0, {"komma"});
      break;
  }
  return v;
}

// The tables are built once, on the first call. They are indexed by the enumerator's value, so
// their order here must match the order in NumberLanguage.
const Vocabulary& vocabulary(L lang) {
  static const Vocabulary tables[] = {build_vocabulary(L::English), build_vocabulary(L::French),
                                      build_vocabulary(L::Spanish), build_vocabulary(L::German),
                                      build_vocabulary(L::Italian), build_vocabulary(L::Portuguese),
                                      build_vocabulary(L::Dutch)};
  return tables[static_cast<int>(lang)];
}

// Splits one written word into vocabulary entries (compounds such as
// «zweiundzwanzig», «ventitré» or «vingt-cinq»), longest pieces first.
bool decompose(std::string_view w, const Vocabulary& v, std::vector<Entry>& out) {
  if (w.empty()) return true;
  // Lengths are in bytes, and 16 covers the longest spelling in the tables; a longer new entry
  // would need a higher limit. A cut in the middle of a UTF-8 character does no harm, because it
  // matches no key.
  for (std::size_t len = std::min<std::size_t>(w.size(), 16); len > 0; --len) {
    auto it = v.find(w.substr(0, len));
    if (it == v.end()) continue;
    out.push_back(it->second);
    if (decompose(w.substr(len), v, out)) return true;
    // Takes the piece back before a shorter one is tried, so a failed split leaves out as it was
    // on entry.
    out.pop_back();
  }
  return false;
}

// Expects a lowercase word, since the vocabulary is lowercase. The entries are appended to out,
// which lets callers gather several words into one sequence. A word that is empty or made of
// hyphens alone fails.
bool tokens_of(std::string_view word, L lang, std::vector<Entry>& out) {
  std::string w;
  for (char c : word) {
    if (c != '-') w += c;
  }
  if (w.empty()) return false;
  return decompose(w, vocabulary(lang), out);
}

std::string to_digits(std::uint64_t n) { return std::to_string(n); }

// Reads one number expression; nothing when the entries do not form one.
std::optional<std::string> evaluate(const std::vector<Entry>& es, L lang) {
  if (es.empty()) return std::nullopt;
  const bool tens_after_unit = lang == L::German || lang == L::Dutch;
  // group collects the part below the next big word, total holds what the big words have closed
  // off, and largest_big is the greatest multiplier so far. For «two million three thousand five»
  // total goes to 2000000 and then 2003000, group ends at 5, and the sum is 2003005.
  std::uint64_t total = 0, group = 0, largest_big = 0;
  Kind last = Kind::Connector;  // stands for "nothing yet" while `started` is false
  bool started = false;
  Kind before_conn = Kind::Connector;
  std::uint64_t last_value = 0;
  std::size_t i = 0;
  for (; i < es.size(); ++i) {
    const Entry e = es[i];
    const bool at_start = !started;
    const bool after_conn = started && last == Kind::Connector;
    // Looks through a connector to the entry before it, so «hundred and five» is judged like
    // «hundred five».
    const Kind prev = after_conn ? before_conn : last;
    switch (e.kind) {
      case Kind::Zero:
        // Zero is accepted alone or as the first entry right before a point, as in «zero point
        // five».
        if (!at_start || es.size() > 1) {
          if (!(at_start && i + 1 < es.size() && es[i + 1].kind == Kind::Point)) return std::nullopt;
        }
        break;
      // A unit may open a number or follow tens, hundreds or a big word. French has one more case:
      // dix followed by sept, huit or neuf as separate words, where 10 + 7 gives 17.
      case Kind::Unit:
        if (at_start || prev == Kind::Tens || prev == Kind::Hundred || prev == Kind::Hundreds || prev == Kind::Big) {
          // In German and Dutch the tens may already include their unit. After zweiundzwanzig
          // group is 22, so a drei directly behind it is refused instead of making 25.
          if (!at_start && !after_conn && prev == Kind::Tens && (group % 10) != 0) return std::nullopt;
        } else if (lang == L::French && !after_conn && last == Kind::Teen && last_value == 10 && e.value >= 7) {
        } else {
          return std::nullopt;
        }
        group += e.value;
        break;
      case Kind::Teen:
        // French counts on from 60 and 80 with the teens: soixante et onze is 60 + 11 = 71. The
        // connector leaves last_value untouched, so the 60 is still seen here.
        if (!(at_start || prev == Kind::Hundred || prev == Kind::Hundreds || prev == Kind::Big ||
              (lang == L::French && prev == Kind::Tens && (last_value == 60 || last_value == 80)))) {
          return std::nullopt;
        }
        group += e.value;
        break;
      case Kind::Tens:
        // Four and twenty written as separate words mean 80. The 4 is already in group, so 76 is
        // added: «cent quatre vingt» goes from 104 to 180. last_value is set to 80 so that a
        // following dix is accepted.
        if (lang == L::French && !after_conn && last == Kind::Unit && last_value == 4 && e.value == 20) {
          group += 76;  // quatre vingt(s)
          last = Kind::Tens;
          last_value = 80;
          started = true;
          continue;
        }
        // After a unit, tens are accepted just in German and Dutch and with a connector between
        // them: zwei, und, zwanzig gives 2 + 20.
        if (!(at_start || prev == Kind::Hundred || prev == Kind::Hundreds || prev == Kind::Big ||
              (tens_after_unit && after_conn && before_conn == Kind::Unit))) {
          return std::nullopt;
        }
        group += e.value;
        break;
      case Kind::Hundreds:
        // These words carry their whole value, so nothing below the last big word may stand before
        // them: «mil doscientos» is fine, «dos doscientos» is not.
        if (group != 0 || after_conn) return std::nullopt;
        group = e.value;
        break;
      case Kind::Hundred:
        if (after_conn) return std::nullopt;
        // Without a multiplier the word counts as 100, either at the start or right after a big
        // word, as in «mille cent» = 1100. With one it multiplies: «twelve hundred» turns 12 into
        // 1200. A group that has already reached 100 is refused.
        if (group == 0) {
          if (!at_start && last != Kind::Big) return std::nullopt;
          group = 100;
        } else if (group < 100) {
          group *= 100;
        } else {
          return std::nullopt;
        }
        break;
      case Kind::Big:
        if (after_conn) return std::nullopt;
        // A multiplier greater than those before it applies to everything read so far, and alone
        // it counts once: «thousand» is 1000, and «mil millones» is 1000 * 1000000. One that is
        // not greater multiplies its own group alone and needs one.
        if (e.value > largest_big) {
          total = (total + (group == 0 ? (total == 0 ? 1 : 0) : group)) * e.value;
          largest_big = e.value;
        } else {
          if (group == 0) return std::nullopt;
          total += group * e.value;
        }
        group = 0;
        break;
      case Kind::Connector:
        if (at_start || last == Kind::Connector) return std::nullopt;
        // The continue below skips the usual bookkeeping, so last_value still describes the entry
        // before the connector.
        before_conn = last;
        last = Kind::Connector;
        continue;
      case Kind::Point:
        break;
    }
    // Leaves the loop with i on the point, which is how the decimal part below is recognised.
    if (e.kind == Kind::Point) break;
    last = e.kind;
    last_value = e.value;
    started = true;
  }
  // Refuses a dangling connector, such as «twenty and», also when it stands right before a point.
  if (started && last == Kind::Connector) return std::nullopt;
  // Nothing was read before the point, so «point five» alone is not a number.
  if (!started) return std::nullopt;
  std::string out = to_digits(total + group);
  if (i < es.size()) {  // a decimal word: each later word is one digit
    if (i + 1 == es.size()) return std::nullopt;
    out += '.';
    for (std::size_t k = i + 1; k < es.size(); ++k) {
      // «three point one four» becomes 3.14, while «three point fourteen» is refused.
      if (es[k].kind != Kind::Unit && es[k].kind != Kind::Zero) return std::nullopt;
      out += static_cast<char>('0' + es[k].value);
    }
  }
  return out;
}

// Folds A to Z and nothing else, which is enough for the percent phrases, as they are plain ASCII.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Checks the characters and not the form, so a lone comma or full stop passes as well.
bool is_number_chars(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; });
}

// Each phrase is a list of words to be matched one by one. An unknown code gives an empty list,
// which turns the percent search off.
std::vector<std::vector<std::string_view>> percent_phrases(std::string_view code) {
  const auto lang = number_words_language_for(code);
  if (!lang) return {};
  switch (*lang) {
    case L::English: return {{"percent"}, {"percentage"}};
    case L::Spanish: return {{"por", "ciento"}};
    case L::French: return {{"pour", "cent"}};
    case L::German: return {{"prozent"}};
    case L::Italian: return {{"per", "cento"}};
    case L::Portuguese: return {{"por", "cento"}};
    case L::Dutch: return {{"procent"}};
  }
  return {};
}

// Compares whole tokens, so punctuation attached to a word prevents a match. A phrase that would
// run past the end does not match.
bool phrase_at(const std::vector<std::string_view>& toks, std::size_t at, const std::vector<std::string_view>& phrase) {
  if (at + phrase.size() > toks.size()) return false;
  for (std::size_t k = 0; k < phrase.size(); ++k) {
    if (!ascii_iequal(toks[at + k], phrase[k])) return false;
  }
  return true;
}

// Accepts everything that begins with «en», such as «en-us». The Chinese names for English select
// the English vocabulary but do not take this route.
bool english_path(std::string_view code) {
  const std::string l = to_lower(trim(code));
  return l.size() >= 2 && l.starts_with("en");
}

// Tests one whole timed word, which may be a hyphenated chain such as «twenty-five».
const RE2& english_word_test() {
  static const RE2& r = rx::compile(
      "(?i)^(?:zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|"
      "sixteen|seventeen|eighteen|nineteen|twenty|thirty|forty|fifty|sixty|seventy|eighty|ninety|hundred|"
      "thousand|million|billion)(?:-(?:zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|"
      "thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty|thirty|forty|fifty|sixty|seventy|"
      "eighty|ninety|hundred|thousand|million|billion))*$");
  return r;
}

// Finds runs of number words separated by whitespace. Connectors and «point» are not part of it,
// so they end a run.
const RE2& english_phrase_search() {
  static const RE2& r = rx::compile(
      "(?i)\\b(?:zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|"
      "sixteen|seventeen|eighteen|nineteen|twenty|thirty|forty|fifty|sixty|seventy|eighty|ninety|hundred|"
      "thousand|million|billion)(?:\\s+(?:zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|"
      "thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty|thirty|forty|fifty|sixty|seventy|"
      "eighty|ninety|hundred|thousand|million|billion))*\\b");
  return r;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (is_white_space(d.c)) return true;
    i += d.len;
  }
  return false;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) out += ' ';
    out += parts[k];
  }
  return out;
}

// The letters of a token without punctuation around it.
struct Core {
  // Byte offsets counted from the start of the token, not of the text.
  std::size_t begin = 0, end = 0;
};
Core core_of(std::string_view tok) {
  // Characters outside ASCII count as part of the word, so accented letters at the edges are kept.
  // «(twenty),» has its core from 1 to 7; a token of ASCII punctuation alone gets an empty core at
  // its end.
  auto is_core = [](char32_t c) { return c == U'-' || c == U'\'' || !(c < 0x80 && !is_ascii_letter(c) && !is_ascii_digit(c)); };
  std::size_t b = 0, e = tok.size();
  while (b < e) {
    auto d = decode_at(tok, b);
    if (is_core(d.c)) break;
    b += d.len;
  }
  while (e > b) {
    auto d = decode_before(tok, e);
    if (is_core(d.c)) break;
    e = d.start;
  }
  return {b, e};
}

}  // namespace

// Compares the trimmed, lowercased code as a whole, so «EN» is English but «en-us» gives nothing.
std::optional<NumberLanguage> number_words_language_for(std::string_view code) {
  const std::string l = to_lower(trim(code));
  struct Row {
    L lang;
    std::array<std::string_view, 4> codes;
  };
  static constexpr Row table[] = {
      {L::English, {"en", "english", "英文", "英语"}},
      {L::French, {"fr", "french", "法语", "法文"}},
      {L::Spanish, {"es", "spanish", "西语", "西班牙语"}},
      {L::German, {"de", "german", "德语", "德文"}},
      {L::Italian, {"it", "italian", "意大利语", ""}},
      {L::Portuguese, {"pt", "portuguese", "葡语", "葡萄牙语"}},
      {L::Dutch, {"nl", "dutch", "荷兰语", ""}},
  };
  if (l.empty()) return std::nullopt;
  for (const auto& row : table) {
    for (auto c : row.codes) {
      if (l == c) return row.lang;
    }
  }
  return std::nullopt;
}

bool supports_number_words(std::string_view code) { return number_words_language_for(code).has_value(); }

// All or nothing: one word outside the vocabulary makes the result empty. The entries of all words
// form one sequence, so «zwei und zwanzig» reads the same as «zweiundzwanzig».
std::optional<std::string> words_to_number(std::string_view text, NumberLanguage language) {
  const std::string lower = to_lower(text);
  std::vector<Entry> es;
  const auto words = split_white_space(lower);
  if (words.empty()) return std::nullopt;
  for (auto w : words) {
    if (!tokens_of(w, language, es)) return std::nullopt;
  }
  return evaluate(es, language);
}

std::string replace_number_words(std::string_view text, NumberLanguage language) {
  // Word spans with the text between them kept as it was.
  struct Tok {
    std::size_t begin, end;
    Core core;
  };
  std::vector<Tok> toks;
  for (auto t : split_white_space(text)) {
    // The tokens are views into text, so the pointer difference is the offset of the token.
    const auto begin = static_cast<std::size_t>(t.data() - text.data());
    toks.push_back({begin, begin + t.size(), core_of(t)});
  }
  std::string out;
  std::size_t copied = 0;
  constexpr std::size_t kLongest = 24;  // no spoken number runs longer
  // The hundred word of a percent phrase («por ciento», «pour cent») is not a
  // number of its own; converting it would hide the percentage.
  const auto percent_hundred = [&](std::size_t i) {
    if (i == 0) return false;
    static constexpr std::string_view pairs[][2] = {{"por", "ciento"}, {"pour", "cent"}, {"per", "cento"}, {"por", "cento"}};
    // The first word is compared with its punctuation and the second without, so «por ciento,» is
    // still recognised while «por, ciento» is not.
    const std::string a = to_lower(text.substr(toks[i - 1].begin, toks[i - 1].end - toks[i - 1].begin));
    const std::string b = to_lower(text.substr(toks[i].begin + toks[i].core.begin, toks[i].core.end - toks[i].core.begin));
    for (const auto& p : pairs) {
      if (a == p[0] && b == p[1]) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < toks.size();) {
    if (percent_hundred(i)) {
      ++i;
      continue;
    }
    std::size_t best = 0;
    std::string digits;
    std::vector<Entry> es;
    // Extends the run word by word and remembers the longest one that evaluates. A failure in
    // between does not stop it: «two hundred and» is no number, but with «five» it becomes 205.
    for (std::size_t j = i; j < toks.size() && j < i + kLongest; ++j) {
      const auto& t = toks[j];
      // Punctuation may stand only before the first and after the last word.
      if (j > i && toks[j - 1].core.end != toks[j - 1].end - toks[j - 1].begin) break;
      if (j > i && t.core.begin != 0) break;
      const std::string word = to_lower(text.substr(t.begin + t.core.begin, t.core.end - t.core.begin));
      if (!tokens_of(word, language, es)) break;
      if (auto v = evaluate(es, language)) {
        best = j + 1;
        digits = *v;
      }
    }
    if (best == 0) {
      ++i;
      continue;
    }
    const auto& first = toks[i];
    const auto& last = toks[best - 1];
    // Replaces from the core of the first word to the core of the last, so outer punctuation
    // survives: «(twenty five),» becomes «(25),».
    out.append(text.substr(copied, first.begin + first.core.begin - copied));
    out += digits;
    copied = last.begin + last.core.end;
    i = best;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> number_text_to_digits(std::string_view text, NumberLanguage language) {
  const auto t = trim(text);
  if (t.empty()) return std::nullopt;
  if (is_number_chars(t)) {
    std::string out;
    const auto comma = t.rfind(',');
    // The last comma is the decimal one, and the other separators are dropped: «1.234,5» becomes
    // 1234.5.
    if (language != L::English && comma != std::string_view::npos) {
      // A decimal comma: «2,5» is 2.5; full stops before it group thousands.
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (i == comma) {
          out += '.';
        } else if (t[i] != ',' && t[i] != '.') {
          out += t[i];
        }
      }
      return out;
    }
    // In English commas group thousands, so «1,250» becomes 1250. In the other languages this
    // point is reached without a comma, and the text is copied as it is.
    for (char c : t) {
      if (c != ',') out += c;
    }
    return out;
  }
  return words_to_number(t, language);
}

// Gives a value just when at least one percentage was formed, so callers can keep their own text
// otherwise. The result is joined with single spaces, whatever whitespace stood there before.
std::optional<std::string> percent_words_to_symbol(std::string_view text, NumberLanguage language,
                                                   std::string_view code) {
  const auto toks = split_white_space(text);
  if (toks.empty()) return std::nullopt;
  const auto phrases = percent_phrases(code);
  if (phrases.empty()) return std::nullopt;

  // Where each phrase starts, so longer numbers are only tried where a phrase follows.
  std::vector<std::vector<std::size_t>> starts(toks.size());
  // Filled in ascending order, which the binary search further down depends on.
  std::vector<std::size_t> phrase_positions;
  for (std::size_t e = 0; e < toks.size(); ++e) {
    bool any = false;
    for (std::size_t p = 0; p < phrases.size(); ++p) {
      if (phrase_at(toks, e, phrases[p])) {
        starts[e].push_back(p);
        any = true;
      }
    }
    if (any) phrase_positions.push_back(e);
  }

  std::vector<std::string> out;
  bool produced = false;
  for (std::size_t v = 0; v < toks.size();) {
    if (toks[v].ends_with('%')) {
      out.emplace_back(toks[v]);
      ++v;
      continue;
    }
    bool done = false;
    // The common case of one token directly before the phrase, such as «fifty percent». The bounds
    // check covers the last token, which has no successor.
    for (std::size_t p : v + 1 < toks.size() ? starts[v + 1] : std::vector<std::size_t>{}) {
      if (auto n = number_text_to_digits(toks[v], language)) {
        out.push_back(*n + "%");
        v += 1 + phrases[p].size();
        done = produced = true;
        break;
      }
    }
    if (!done) {
      // Begins at v + 2 because a phrase at v + 1 has just been tried. The nearest phrase comes
      // first: in «twenty five percent» it stands at 2, and tokens 0 and 1 give 25%.
      auto from = std::lower_bound(phrase_positions.begin(), phrase_positions.end(), v + 2);
      for (; from != phrase_positions.end() && !done; ++from) {
        const std::size_t e = *from;
        for (std::size_t p : starts[e]) {
          auto n = number_text_to_digits(join(toks, v, e), language);
          // The number depends on v and e alone, so another phrase at the same place would not
          // help.
          if (!n) break;
          out.push_back(*n + "%");
          v = e + phrases[p].size();
          done = produced = true;
          break;
        }
      }
    }
    if (!done) {
      // The token starts no percentage and is kept; the next one gets its own try, so «about
      // twenty five percent» becomes «about 25%».
      out.emplace_back(toks[v]);
      ++v;
    }
  }
  if (!produced) return std::nullopt;
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += ' ';
    joined += out[k];
  }
  return joined;
}

// The text is rewritten as a whole, the timed words in windows that each shrink to one word.
// language selects the vocabulary, while code selects the English route and the percent phrases.
std::vector<Segment> transform_nums(std::vector<Segment> segments, NumberLanguage language, std::string_view code) {
  const bool en = english_path(code);
  auto percent_or = [&](std::string t) {
    auto p = percent_words_to_symbol(t, language, code);
    return p ? std::move(*p) : std::move(t);
  };
  for (auto& seg : segments) {
    const std::string trimmed(trim(seg.text));
    if (en) {
      const std::string t = percent_or(trimmed);
      seg.text = rx::replace_all(t, english_phrase_search(), [&](const rx::Match& m) {
        const std::string_view whole = m.group(0);
        // A single number word in English prose, as in «one of them», stays a word.
        if (split_white_space(whole).size() < 2) return std::string(whole);
        if (auto v = words_to_number(whole, L::English)) return *v;
        if (auto v = percent_words_to_symbol(whole, L::English, "en")) return *v;
        return std::string(whole);
      });
    } else {
      // Numbers come first here: «veinte por ciento» becomes «20 por ciento» and then «20%». This
      // works because replace_number_words leaves the hundred word of the phrase alone.
      seg.text = percent_or(replace_number_words(trimmed, language));
    }
    if (!seg.words) continue;
    auto& ws = *seg.words;
    std::vector<WordTimestamp> out;
    for (std::size_t i = 0; i < ws.size();) {
      const auto core = trim_to_word_chars(ws[i].word);
      // A window opens at a word written in number characters or, on the English route, at a
      // spelled number word as well.
      const bool starts = (!core.empty() && is_number_chars(core)) ||
                          (en && !trim(core).empty() && rx::full_match(trim(core), english_word_test()));
      if (!starts) {
        out.push_back(ws[i]);
        ++i;
        continue;
      }
      std::optional<std::string> result;
      std::size_t e = std::min(ws.size(), i + 12);
      // Tries the longest window first and shrinks it from the end. With «20 por ciento de» the
      // full window gives «20% de», which is refused for its space; one word less gives «20%».
      for (; e > i; --e) {
        std::string p;
        for (std::size_t k = i; k < e; ++k) {
          if (k > i) p += ' ';
          p += trim(ws[k].word);
        }
        const std::string pt(trim(p));
        if (en) {
          // On the English route a window is tried if it has a percent sign, consists of number
          // characters, or has at least two words and no hyphen. A single spelled word therefore
          // stays as it is, in line with the text above.
          const bool tried = !pt.empty() && (pt.find('%') != std::string::npos || is_number_chars(pt) ||
                                             (pt.find('-') == std::string::npos && split_white_space(pt).size() >= 2));
          if (!tried) continue;
        }
        if (pt.empty()) continue;
        // The result becomes one timed word, so a value containing whitespace is not accepted.
        if (auto v = words_to_number(pt, language); v && !has_white_space(*v)) {
          result = std::move(v);
          break;
        }
        if (auto v = percent_words_to_symbol(pt, language, code); v && !has_white_space(*v)) {
          result = std::move(v);
          break;
        }
        std::string q = replace_number_words(pt, language);
        if (auto v = percent_words_to_symbol(q, language, code)) q = std::move(*v);
        // Without a change there is no result, so a plain «5» is copied below with its own
        // confidence.
        if (q != pt && !has_white_space(q)) {
          result = std::move(q);
          break;
        }
      }
      if (!result) {
        out.push_back(ws[i]);
        ++i;
        continue;
      }
      // e still marks the end of the window that succeeded, so the new word spans from its first
      // word to its last.
      out.push_back({std::move(*result), ws[i].start, ws[e - 1].end, std::nullopt});
      i = e;
    }
    ws = std::move(out);
  }
  return segments;
}

// Segments in a language without a vocabulary are returned unchanged.
std::vector<Segment> transform_nums_for_language(std::vector<Segment> segments, std::string_view code) {
  const auto lang = number_words_language_for(code);
  if (!lang) return segments;
  return transform_nums(std::move(segments), *lang, code);
}

}  // namespace quorle::text
