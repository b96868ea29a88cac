# Finds every call in the program's own sources that changes a file or the
# file tree, and fails on each one that is neither inside the stager
# (platform/stager.cpp) nor in the table of allowed places
# (tools/door_allowed.txt), each of which says why it is safe there. A new
# writer fails this check until it goes through the door or says why it
# need not.
#
#   door_check.py [--root DIR] [--table FILE] [--list]   the check (--list: every call and where it went)
#   door_check.py --self-test                            the check's own cases, on fixture trees
#
# What counts as a call: std::ofstream / std::fstream (any use of the type),
# fopen / freopen with w, a or + in the mode, creat, open / openat with
# O_CREAT, O_WRONLY, O_RDWR, O_TRUNC, O_APPEND or O_TMPFILE (or flags it
# cannot read), truncate, rename / renameat / renameat2, link / linkat /
# symlink / symlinkat, unlink / unlinkat / rmdir / remove, the
# std::filesystem calls that change the tree (copy, copy_file, copy_symlink,
# rename, create_symlink, create_directory_symlink, create_hard_link,
# resize_file, permissions, remove, remove_all), and every ffmpeg argument
# list that names an output (ffmpeg's "-y" or "-n", which an output of a
# run without a terminal carries). ftruncate is not counted: it changes a
# file through a descriptor the program opened, and every such opening for
# writing is.
import argparse
import os
import re
import subprocess
import sys
import tempfile

SKIPPED_DIRS = {"tests", "bench", "fuzz", "testing", "tools", "frontend", "third_party", "build", "node_modules",
                "patches", "scripts", ".git"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")
THE_DOOR = "platform/stager.cpp"

POSIX = {"open", "open64", "openat", "openat64", "creat", "fopen", "freopen", "truncate", "rename", "renameat",
         "renameat2", "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "rmdir", "remove"}
FILESYSTEM = {"copy", "copy_file", "copy_symlink", "rename", "create_symlink", "create_directory_symlink",
              "create_hard_link", "resize_file", "permissions", "remove", "remove_all"}
# Found by argument-dependent lookup on a path even when written unqualified.
FILESYSTEM_BY_ADL = {"copy_file", "copy_symlink", "create_symlink", "create_directory_symlink", "create_hard_link",
                     "resize_file", "remove_all"}
STREAMS = {"ofstream", "wofstream", "basic_ofstream", "fstream", "wfstream", "basic_fstream"}
WRITE_FLAGS = {"O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC", "O_APPEND", "O_TMPFILE"}
KEYWORDS_BEFORE_CALL = {"return", "else", "do", "throw", "case", "co_return", "co_await", "not", "and", "or",
                        "sizeof", "decltype"}
CONTROL = {"if", "for", "while", "switch", "catch", "do", "else", "try"}

TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->|&&|\|\||<<=|>>=|<=>|[-+*/%&|^!=<>]=|\+\+|--|\.\.\.|[^\s\w])
""", re.S | re.X)


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


def tokens(source):
    """The file's tokens without comments and preprocessor lines."""
    # Preprocessor lines go first (with their continuations), keeping the line count.
    lines = source.split("\n")
    out_lines, in_directive = [], False
    for line in lines:
        if in_directive or line.lstrip().startswith("#"):
            in_directive = line.rstrip().endswith("\\")
            out_lines.append("")
        else:
            out_lines.append(line)
    text = "\n".join(out_lines)
    result, pos, line = [], 0, 1
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:  # a stray character: step over it
            pos += 1
            continue
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if kind == "raw":
            kind = "string"
        value = m.group(0)
        if kind not in ("ws", "comment"):
            result.append(Tok(kind, value, line))
        line += value.count("\n")
        pos = m.end()
    return result


def matching(toks, i):
    """Index of the bracket closing the one at i."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j in range(i, len(toks)):
        t = toks[j].text
        if toks[j].kind != "punct":
            continue
        if t in pairs:
            stack.append(pairs[t])
        elif t in (")", "]", "}"):
            while stack and stack[-1] != t:  # an unbalanced bracket inside: keep going
                stack.pop()
            if stack:
                stack.pop()
            if not stack:
                return j
    return len(toks) - 1


def arguments(toks, open_paren):
    """The top-level arguments of the call whose '(' is at open_paren, as token lists."""
    close = matching(toks, open_paren)
    args, current, depth = [], [], 0
    for t in toks[open_paren + 1:close]:
        if t.kind == "punct" and t.text in "([{":
            depth += 1
        elif t.kind == "punct" and t.text in ")]}":
            depth -= 1
        if depth == 0 and t.kind == "punct" and t.text == ",":
            args.append(current)
            current = []
        else:
            current.append(t)
    if current:
        args.append(current)
    return args, close


def function_names(toks):
    """For each token index, the function it lies in ('' outside any)."""
    names = [""] * len(toks)
    scopes = []  # (kind, name): "namespace", "class", "function", "block"
    header_start = 0
    for i, t in enumerate(toks):
        current = next((n for k, n in reversed(scopes) if k == "function"), "")
        names[i] = current
        if t.kind != "punct":
            continue
        if t.text in (";",):
            header_start = i + 1
        elif t.text == "}":
            if scopes:
                scopes.pop()
            header_start = i + 1
        elif t.text == "{":
            header = toks[header_start:i]
            scopes.append(scope_of(header, scopes))
            header_start = i + 1
    return names


def scope_of(header, scopes):
    texts = [t.text for t in header]
    in_function = any(k == "function" for k, _ in scopes)
    if in_function:
        return ("block", "")
    if not texts or texts[0] in ("namespace", "extern") or (texts and texts[-1] == "="):
        return ("namespace" if texts[:1] in (["namespace"], ["extern"]) else "block", "")
    depth, first_paren = 0, None
    for j, t in enumerate(header):
        if t.kind == "punct" and t.text == "(" and depth == 0:
            first_paren = j
            break
        if t.text == "<":
            depth += 1
        elif t.text == ">" and depth > 0:
            depth -= 1
    keyword = next((x for x in texts if x in ("class", "struct", "union", "enum")), None)
    if keyword and (first_paren is None or texts.index(keyword) < first_paren):
        k = texts.index(keyword)
        name = next((x for x in texts[k + 1:] if re.match(r"[A-Za-z_]\w*$", x) and x not in ("final", "class")), "")
        return ("class", name)
    if first_paren is None or "=" in texts[:first_paren]:
        return ("block", "")
    j = first_paren - 1
    if j >= 0 and texts[j] == "]":  # a lambda at namespace scope: the variable's name
        eq = texts.index("=") if "=" in texts else -1
        return ("function", texts[eq - 1] if eq > 0 else "lambda")
    parts = []
    if j >= 0 and header[j].kind == "ident":  # the name, and what qualifies it (Class::name, ~Class)
        parts.insert(0, texts[j])
        j -= 1
        while j >= 0 and (texts[j] == "~" or (j >= 1 and texts[j] == "::" and header[j - 1].kind == "ident")):
            if texts[j] == "~":
                parts.insert(0, "~")
                j -= 1
                continue
            parts[0:0] = [header[j - 1].text, "::"]
            j -= 2
    if j >= 0 and texts[j] == "operator":
        parts = ["operator"]
    name = "".join(parts)
    if not name or name in CONTROL:
        return ("block", "")
    owner = next((n for k, n in reversed(scopes) if k == "class"), "")
    if owner and "::" not in name:
        name = owner + "::" + name
    return ("function", name)


def flags_write(arg):
    """'write', 'read' or 'unknown' for open()'s flags argument."""
    idents = [t.text for t in arg if t.kind == "ident"]
    if any(x in WRITE_FLAGS for x in idents):
        return "write"
    if idents and all(x.startswith("O_") for x in idents):
        return "read"
    return "unknown"


def literal(arg):
    return arg[0].text if len(arg) == 1 and arg[0].kind == "string" else None


def defined_names(toks):
    """Names this file defines or declares as functions of its own."""
    names = set()
    for i in range(1, len(toks) - 1):
        t, p = toks[i], toks[i - 1]
        if t.kind == "ident" and toks[i + 1].text == "(" and is_declaration(toks, i):
            names.add(t.text)
    return names


def is_declaration(toks, i):
    p = toks[i - 1]
    if p.kind == "ident" and p.text not in KEYWORDS_BEFORE_CALL:
        return True
    if p.text == ">" or (p.text in ("*", "&", "&&") and i >= 2 and toks[i - 2].kind == "ident"
                         and toks[i - 2].text not in KEYWORDS_BEFORE_CALL):
        return True
    return False


def calls_in(path, source):
    """Every file-changing call of one source file: (line, function, what, detail)."""
    toks = tokens(source)
    functions = function_names(toks)
    aliases = {"fs", "filesystem"}
    for m in re.finditer(r"namespace\s+(\w+)\s*=\s*(?:::)?std::filesystem\s*;", source):
        aliases.add(m.group(1))
    own = defined_names(toks)
    # Flag constants of the file's own (constexpr int kFlags = O_RDONLY | ...;) read as what they stand for.
    constants = {}
    for m in re.finditer(r"constexpr\s+(?:int|unsigned|auto)\s+(\w+)\s*=\s*([^;]+);", source):
        words = re.findall(r"[A-Za-z_]\w*", m.group(2))
        if words and all(w.startswith("O_") for w in words):
            constants[m.group(1)] = words
    found = []

    def add(i, what, detail=""):
        found.append((toks[i].line, functions[i], what, detail))

    for i, t in enumerate(toks):
        if t.kind == "string" and t.text in ('"-y"', '"-n"'):
            add(i, "ffmpeg output", t.text)
            continue
        if t.kind != "ident":
            continue
        prev = toks[i - 1] if i else Tok("punct", ";", 0)
        if prev.text in (".", "->"):
            continue
        qualifier = None  # None: unqualified; "": global
        if prev.text == "::":
            before = toks[i - 2] if i >= 2 else None
            qualifier = before.text if before and before.kind == "ident" and before.text not in KEYWORDS_BEFORE_CALL else ""
            if qualifier == "filesystem" and i >= 4 and toks[i - 3].text == "::":
                qualifier = "filesystem"
        if t.text in STREAMS:
            if qualifier not in (None, "std"):
                continue
            if "fstream" in t.text and "ofstream" not in t.text:
                # A read-only fstream says std::ios::in and nothing that writes.
                j = i + 1
                while j < len(toks) and toks[j].text not in ("(", "{", ";"):
                    j += 1
                if j < len(toks) and toks[j].text in ("(", "{"):
                    words = {x.text for x in toks[j:matching(toks, j) + 1]}
                    if "in" in words and not words & {"out", "app", "trunc"}:
                        continue
            add(i, "std::" + t.text)
            continue
        if i + 1 >= len(toks) or toks[i + 1].text != "(":
            continue
        args, _ = arguments(toks, i + 1)
        if qualifier is None and is_declaration(toks, i):
            continue
        family = None
        if qualifier in aliases and t.text in FILESYSTEM:
            family = "fs"
        elif qualifier in ("", "std") and t.text in POSIX:
            family = "posix"
        elif qualifier is None:
            if t.text in FILESYSTEM_BY_ADL and t.text not in own:
                family = "fs"
            elif t.text in POSIX and t.text not in own:
                family = "posix"
        if family is None:
            continue
        name = t.text
        if family == "fs":
            add(i, "std::filesystem::" + name)
            continue
        if name == "remove" and len(args) != 1:
            continue  # the algorithm std::remove(first, last, value)
        if name in ("open", "open64", "openat", "openat64"):
            at = 2 if name.startswith("openat") else 1
            if len(args) <= at:
                continue  # not the system's open
            flags = []
            for t in args[at]:
                flags += [Tok("ident", w, t.line) for w in constants[t.text]] if t.text in constants else [t]
            how = flags_write(flags)
            if how == "read":
                continue
            add(i, name, "flags not seen" if how == "unknown" else "")
        elif name in ("fopen", "freopen"):
            mode = literal(args[1]) if len(args) > 1 else None
            if mode is not None and not set(mode.strip('"')) & set("wa+"):
                continue
            add(i, name, "mode not seen" if mode is None else mode)
        else:
            add(i, name)
    return found


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("."))
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                full = os.path.join(folder, f)
                yield os.path.relpath(full, root).replace(os.sep, "/"), full


def read_table(path):
    """Rows of 'files | function | reason': files separated by commas; function '*' is
    every call in them, 'ffmpeg output' every ffmpeg argument list that names an output."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split("|", 2)]
            if len(parts) != 3 or not all(parts):
                raise SystemExit(f"{path}:{number}: a row is 'file | function | reason'")
            rows.append({"files": [f.strip() for f in parts[0].split(",")], "function": parts[1], "reason": parts[2],
                         "line": number, "used": 0})
    return rows


def row_for(rows, file, function, what):
    for row in rows:
        if file not in row["files"]:
            continue
        want = row["function"]
        if want == "*" or (want == "ffmpeg output" and what == want) or function == want or \
                function.endswith("::" + want):
            return row
    return None


def check(root, table, listing=False, out=sys.stdout):
    rows = read_table(table)
    outside, total, door = [], 0, 0
    for rel, full in sources(root):
        with open(full, encoding="utf-8", errors="replace") as f:
            found = calls_in(rel, f.read())
        for line, function, what, detail in found:
            total += 1
            where = f"{rel}:{line} {function or '(file scope)'}: {what}" + (f" ({detail})" if detail else "")
            if rel == THE_DOOR:
                door += 1
                if listing:
                    print(f"door     {where}", file=out)
                continue
            row = row_for(rows, rel, function, what)
            if row:
                row["used"] += 1
                if listing:
                    print(f"allowed  {where} -- {row['reason']}", file=out)
            else:
                outside.append(where)
    unused = [r for r in rows if not r["used"]]
    print(f"{total} file-changing calls: {door} in the stager, {total - door - len(outside)} in "
          f"{len(rows) - len(unused)} allowed places, {len(outside)} outside the door", file=out)
    for where in outside:
        print(f"OUTSIDE THE DOOR {where}", file=out)
    if outside:
        print(f"Each goes through platform::Stager (or a helper that does), or gets a row with its reason in {table}.",
              file=out)
    for r in unused:
        print(f"{table}:{r['line']}: the row '{', '.join(r['files'])} | {r['function']}' allows no call any more: "
              "remove it",
              file=out)
    return 0 if not outside and not unused else 1


# The check's own cases: each a fixture tree, its table, and what the check must say.
SELF_TESTS = [
    ("a planted ofstream outside the door fails",
     {"app/report.cpp": '#include <fstream>\nvoid save(const char* p) { std::ofstream out(p); out << "x"; }\n'},
     "", 1, ["app/report.cpp:2 save: std::ofstream"]),
    ("a call inside the stager is the door's",
     {"platform/stager.cpp": "int commit(int d) { return ::renameat2(d, \"a\", d, \"b\", 0); }\n"},
     "", 0, []),
    ("a call in an allowed function passes, by file and function",
     {"platform/no_links.cpp": "int write_no_links(const char* p) {\n  return ::open(p, O_WRONLY | O_CREAT, 0666);\n}\n"},
     "platform/no_links.cpp | write_no_links | reached without links\n", 0, []),
    ("the same call in another function of that file does not",
     {"platform/no_links.cpp": "int write_no_links() { return 0; }\nint other(const char* p) {\n"
                               "  return ::open(p, O_WRONLY, 0);\n}\n"},
     "platform/no_links.cpp | write_no_links | reached without links\n", 1, ["platform/no_links.cpp:3 other: open"]),
    ("a call over several lines is seen, and its flags too",
     {"models/get.cpp": "namespace fs = std::filesystem;\nvoid get(const fs::path& a) {\n  int fd = ::open(\n"
                        "      a.c_str(),\n      O_RDONLY |\n          O_APPEND, 0);\n  fs::copy_file(\n      a,\n"
                        "      a / \"b\");\n}\n"},
     "", 1, ["models/get.cpp:3 get: open", "models/get.cpp:7 get: std::filesystem::copy_file"]),
    ("reads, members, algorithms, comments and strings are not writes",
     {"media/read.cpp": "// std::ofstream in a comment, fs::remove(x)\nnamespace fs = std::filesystem;\n"
                        "int f(std::vector<int>& v, Reader& r) {\n  const char* s = \"unlink(x)\";\n"
                        "  std::FILE* g = std::fopen(s, \"rb\");\n  r.remove(1);\n  auto w = WavReader::open(s);\n"
                        "  v.erase(std::remove(v.begin(), v.end(), 1), v.end());\n"
                        "  return ::open(s, O_RDONLY | O_CLOEXEC);\n}\n"
                        "struct T { void remove_all() { items.clear(); } };\n"},
     "", 0, []),
    ("ffmpeg's output flag, fopen for writing and flags it cannot read are counted",
     {"media/enc.cpp": "std::vector<std::string> a() {\n  return {\"-i\", in,\n    \"-y\", out};\n}\n"
                       "void b(const char* p, int f) {\n  std::fopen(p, \"a+\");\n  ::openat(3, p, f);\n"
                       "  ::rename(p, \"x\");\n}\n"},
     "", 1, ["media/enc.cpp:3 a: ffmpeg output", "media/enc.cpp:6 b: fopen", "media/enc.cpp:7 b: openat",
             "media/enc.cpp:8 b: rename"]),
    ("a flag constant of the file's own is read for what it stands for",
     {"platform/read.cpp": "int r(const char* p) {\n  constexpr int kFlags = O_RDONLY | O_CLOEXEC;\n"
                           "  return ::open(p, kFlags | O_NOFOLLOW);\n}\n"
                           "int w(const char* p) {\n  constexpr int kWrite = O_WRONLY | O_CREAT;\n"
                           "  return ::open(p, kWrite, 0600);\n}\n"},
     "", 1, ["platform/read.cpp:7 w: open", "1 outside the door"]),
    ("tests, benches and tools are not the program's",
     {"app/tests/t.cpp": "void t() { std::ofstream(\"x\"); }\n", "bench/b.cpp": "void b() { ::unlink(\"x\"); }\n",
      "tools/q.cpp": "void q() { ::unlink(\"x\"); }\n"},
     "", 0, []),
    ("a row that allows nothing any more fails, so the table stays short",
     {"app/a.cpp": "void a() {}\n"},
     "app/a.cpp | a | it wrote once\n", 1, ["allows no call any more"]),
    ("a row for ffmpeg's outputs allows those lists and nothing else of its files",
     {"media/a.cpp": "std::vector<std::string> a() { return {\"-i\", x, \"-y\"}; }\n",
      "media/b.cpp": "std::vector<std::string> b() { return {\"-y\"}; }\nvoid c() { ::unlink(\"x\"); }\n"},
     "media/a.cpp, media/b.cpp | ffmpeg output | run_ffmpeg_staged appends the staged file\n", 1,
     ["media/b.cpp:2 c: unlink", "1 outside the door"]),
    ("a method defined in its class is named with its class",
     {"media/t.cpp": "struct TempFiles {\n  void clear() { ::unlink(p); }\n};\n"},
     "media/t.cpp | TempFiles::clear | its own temporaries\n", 0, []),
]


def self_test():
    failures = 0
    for name, files, table, want_rc, want_lines in SELF_TESTS:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            table_path = os.path.join(root, "allowed.txt")
            with open(table_path, "w", encoding="utf-8") as f:
                f.write(table)
            # The check as CI runs it: a program of its own, judged by its exit status.
            run = subprocess.run([sys.executable, os.path.abspath(__file__), "--root", root, "--table", table_path],
                                 capture_output=True, text=True)
            missing = [w for w in want_lines if w not in run.stdout]
            if run.returncode != want_rc or missing:
                failures += 1
                print(f"FAILED: {name}: exit {run.returncode} (wanted {want_rc}), missing {missing}\n{run.stdout}"
                      f"{run.stderr}")
            else:
                print(f"ok: {name}")
    return 1 if failures else 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=os.path.join(here, "door_allowed.txt"))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    a = parser.parse_args()
    sys.exit(self_test() if a.self_test else check(a.root, a.table, a.list))


if __name__ == "__main__":
    main()
