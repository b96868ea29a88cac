/*
 * Holds the command-line definition, converts it to and from JSON, and parses arguments against
 * it. Parsing picks the subcommand from the first word, then gathers option values under their
 * long names, whichever spelling was used. Requests for help or the version come back as text in
 * the result, not as a failure, so a caller has to look at help before it runs the subcommand.
 */
#include "app/command_line.h"

#include "quorle_version.h"

namespace quorle::app {

// Answers nullopt both for an option that was not given and for a name the subcommand does not
// have.
std::optional<std::string> ParsedCommandLine::option(const std::string& name) const {
  auto it = options.find(name);
  return it == options.end() ? std::nullopt : it->second;
}

// Short names need to be unique only within one subcommand: 'f' is enable-splite-follows-script in
// one and audio-file-path in another.
CliDefinition quorle_cli_definition() {
  return {
      "quorle CLI 本地转录工具",
      {
          {"format-draft", "格式化文稿", {{"path", 'p', true, "文稿文件路径"}}},
          {"installed-models", "列出所有已安装的模型", {}},
          {"manuscript-matching",
           "文稿匹配",
           {
               {"path", 'p', true, "文稿文件路径"},
               {"transcribe-result-path", 't', true, "转录结果 JSON 文件路径"},
               {"enable-splite-follows-script", 'f', false, "拆行遵循文稿"},
           }},
          {"timeline-transcribe",
           "从时间线数据文件合成音频并进行完整转录",
           {
               {"timeline-name", 'n', false, "时间线名称（用于生成输出文件名）"},
               {"from", 0, false, "调用来源（默认 cli）"},
               {"audio-file-path", 'f', false, "音频文件路径"},
               {"output", 'o', false, "输出目录路径（可选，默认为项目 transcriptions 目录）"},
               {"model", 'm', false, "模型名称"},
               {"language", 'l', false, "语言代码（zh, en, ja, ko 等）"},
               {"enable-noise-reduction", 'r', false, "启用降噪处理"},
               {"enable-online-transcript", 'w', false, "启用远程转录"},
               {"enable-ai-correction", 'a', false, "启用 AI 文本校正（需先在 quorle 软件中登录）"},
               {"max-subtitle-length", 's', false, "单行字幕最大长度"},
               {"enable-vocal-separation", 'v', false, "启用人声分离（有背景音乐时开启）"},
           }},
      },
  };
}

// Leaves out "args" for a subcommand without options and "short" for an option without one; the
// reader below accepts both gaps.
json::Json cli_definition_value(const CliDefinition& def) {
  using json::Json;
  Json subcommands = Json::object();
  for (const auto& sub : def.subcommands) {
    Json entry = {{"description", sub.description}};
    if (!sub.options.empty()) {
      Json args = Json::array();
      for (const auto& o : sub.options) {
        Json a = {{"name", o.name}, {"description", o.description}, {"takesValue", true}, {"required", o.required}};
        if (o.short_name) a["short"] = std::string(1, o.short_name);
        args.push_back(std::move(a));
      }
      entry["args"] = std::move(args);
    }
    subcommands[sub.name] = std::move(entry);
  }
  return {{"description", def.description}, {"subcommands", std::move(subcommands)}};
}

// Strict about structure, lenient about texts: a missing description becomes empty and a
// "required" that is not a boolean counts as false, but an unnamed option fails. "takesValue" is
// not read, as CliOption has no field for it.
Result<CliDefinition> cli_definition_from_value(const json::Json& value) {
  auto text = [](const json::Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!value.is_object()) return fail("命令行定义应为对象");
  CliDefinition def;
  def.description = text(value, "description").value_or("");
  auto subs = value.find("subcommands");
  if (subs == value.end() || !subs->is_object()) return fail("命令行定义缺少 subcommands");
  for (const auto& [name, sub] : subs->items()) {
    if (!sub.is_object()) return fail("子命令 " + name + " 应为对象");
    CliSubcommand c{name, text(sub, "description").value_or(""), {}};
    if (auto args = sub.find("args"); args != sub.end()) {
      if (!args->is_array()) return fail("子命令 " + name + " 的 args 应为数组");
      for (const auto& a : *args) {
        auto option = a.is_object() ? text(a, "name") : std::nullopt;
        if (!option || option->empty()) return fail("子命令 " + name + " 有未命名的选项");
        auto short_name = text(a, "short").value_or("");
        // size() counts bytes, so a single non-ASCII character in UTF-8 is refused as well.
        if (short_name.size() > 1) return fail("选项 " + *option + " 的短名应为一个字符");
        bool required = a.contains("required") && a["required"].is_boolean() && a["required"].get<bool>();
        c.options.push_back({*option, short_name.empty() ? char(0) : short_name[0], required,
                             text(a, "description").value_or("")});
      }
    }
    def.subcommands.push_back(std::move(c));
  }
  return def;
}

namespace {

std::string option_usage(const CliOption& o) {
  std::string s = "  ";
  // Four spaces stand in for "-p, ", which keeps the long names in one column.
  s += o.short_name ? std::string("-") + o.short_name + ", " : "    ";
  s += "--" + o.name + " <" + o.name + ">";
  s += "  " + o.description;
  if (o.required) s += " (必填)";
  return s + "\n";
}

std::string help_text(const CliDefinition& def, const CliSubcommand* sub) {
  std::string s;
  if (!sub) {
    s = def.description + "\n\n用法: quorle [子命令] [选项]\n\n子命令:\n";
    for (const auto& c : def.subcommands) s += "  " + c.name + "  " + c.description + "\n";
    return s;
  }
  s = sub->description + "\n\n用法: quorle " + sub->name + " [选项]\n";
  if (!sub->options.empty()) {
    s += "\n选项:\n";
    for (const auto& o : sub->options) s += option_usage(o);
  }
  return s;
}

}  // namespace

// Works left to right and stops at the first error or help request. No arguments at all is a
// success with an empty subcommand.
Result<ParsedCommandLine> parse_command_line(const CliDefinition& def, const std::vector<std::string>& args) {
  ParsedCommandLine out;
  if (args.empty()) return out;
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") {
    out.help = help_text(def, nullptr);
    return out;
  }
  if (first == "-V" || first == "--version") {
    out.help = std::string("quorle ") + QUORLE_VERSION + "\n";
    return out;
  }
  const CliSubcommand* sub = nullptr;
  for (const auto& c : def.subcommands)
    if (c.name == first) sub = &c;
  if (!sub) return fail("未知的子命令或参数 '" + first + "'");
  out.subcommand = sub->name;
  // Seeding the options with nullopt lets the loop tell a first value from a repeat, and lets
  // callers find each option in the map.
  for (const auto& o : sub->options) out.options[o.name] = std::nullopt;

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& t = args[i];
    // Returns before the check for required options, so "format-draft -h" works without a path. In
    // "format-draft -p -h" the "-h" is taken as the path and never gets here.
    if (t == "-h" || t == "--help") {
      out.help = help_text(def, sub);
      return out;
    }
    const CliOption* opt = nullptr;
    std::optional<std::string> value;
    if (t.starts_with("--") && t.size() > 2) {
      // Splits at the first '=' only: "--path=a=b" gives the name "path" and the value "a=b".
      auto eq = t.find('=');
      std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      for (const auto& o : sub->options)
        if (o.name == name) opt = &o;
      if (eq != std::string::npos) value = t.substr(eq + 1);
    } else if (t.size() >= 2 && t[0] == '-' && t[1] != '-') {
      for (const auto& o : sub->options)
        if (o.short_name == t[1]) opt = &o;
      // "-pfile" and "-p=file" both give "file"; "-p=" gives an empty value, which still counts as
      // given.
      if (t.size() > 2) value = t.substr(t[2] == '=' ? 3 : 2);
    } else {
      return fail("多余的参数 '" + t + "'");
    }
    if (!opt) return fail("未知的选项 '" + t + "'");
    // The next word is the value even when it starts with '-': "-5" is a
    // value the runs judge themselves.
    if (!value) {
      if (i + 1 >= args.size()) return fail("选项 --" + opt->name + " 缺少值");
      // Moves i past the value so that the loop does not read it as an option. The enable- options
      // need a value too: in "-r -a", "-a" becomes the value of -r.
      value = args[++i];
    }
    // Keyed by the long name, so "-p a --path b" is caught as a repeat.
    auto& slot = out.options[opt->name];
    if (slot) return fail("选项 --" + opt->name + " 只能给出一次");
    slot = std::move(value);
  }
  for (const auto& o : sub->options)
    if (o.required && !out.options[o.name]) return fail("缺少必填选项 --" + o.name);
  return out;
}

}  // namespace quorle::app
