#!/usr/bin/env python3
"""Finds narrow path calls in the sources a Windows build compiles.

The program holds every path as UTF-8 text. A narrow string handed to fopen,
a file stream, the filesystem library or an "A" Win32 call is read in the ANSI
code page on Windows, so a profile named "José" or "张三" names another file,
or none. Paths are made with path_from_utf8 (support/utf8_path.h) or the u8
forms, and opened through the wide API. This looks, file by file, for:

  fopen        fopen/freopen, which take the path in the ANSI code page;
  stream       std::ifstream/ofstream/fstream (or .open) given a std::string;
  filesystem   a std::filesystem call (path included) given a std::string;
  getenv       getenv/qgetenv of a variable that holds a path;
  win32-A      an "A" Win32 call.

"Given a std::string" is judged from the text: a name declared as std::string
or std::string_view in the file or in a header of the program it includes, or
an argument made with .c_str(), .data(), .string(), .toStdString() or
std::string(...).

  narrow_path_calls.py --list FILE   the sources listed in FILE, one a line
  narrow_path_calls.py SOURCE...     those sources
  narrow_path_calls.py --self-test   shows that each kind is found
Exits 1 when anything is found.
"""
import os
import re
import sys
import tempfile

FS_FUNCS = {
    "absolute", "canonical", "copy", "copy_file", "copy_symlink", "create_directories", "create_directory",
    "create_directory_symlink", "create_hard_link", "create_symlink", "directory_iterator", "equivalent", "exists",
    "file_size", "hard_link_count", "is_block_file", "is_character_file", "is_directory", "is_empty", "is_fifo",
    "is_other", "is_regular_file", "is_socket", "is_symlink", "last_write_time", "path", "permissions", "proximate",
    "read_symlink", "recursive_directory_iterator", "relative", "remove", "remove_all", "rename", "resize_file",
    "space", "status", "symlink_status", "weakly_canonical", "current_path",
}
TWO_PATHS = {"copy", "copy_file", "copy_symlink", "create_directory_symlink", "create_hard_link", "create_symlink",
             "equivalent", "rename", "relative", "proximate"}
PATH_VARIABLE = re.compile(r"PATH|DIR|HOME|PROFILE|APPDATA|TEMP|TMP|FOLDER|FILE|ROOT|PROGRAM|COMSPEC|^XDG_", re.I)
NARROW_MAKERS = re.compile(r"[\w:.\->\[\]()]*\.(?:c_str|data|string|toStdString)\s*\(\s*\)")
STRING_DECL = re.compile(r"\bstd::(?:string|string_view)\b\s*(?:const\s*)?&{0,2}\s*(\w+)\s*(?=[;,=)({\[])")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

FS_CALL = re.compile(r"\b(?:std::filesystem|fs)::(\w+)\s*(?:\w+\s*)?[({]")
STREAM = re.compile(r"\b(?:std::)?(?:basic_)?[io]?fstream\b(?:<[^>]*>)?\s*(?:\w+\s*)?[({]")
OPEN = re.compile(r"\.open\s*\(")
FOPEN = re.compile(r"\b(?:std::)?(?:fopen|freopen|fopen_s|_fsopen)\s*\(")
GETENV = re.compile(r"\b(?:std::)?(?:getenv|secure_getenv|qgetenv|_dupenv_s|getenv_s)\s*\(([^)]*)\)")
WIN32_A = re.compile(r"\b([A-Za-z][A-Za-z0-9]*[A-Z][A-Za-z0-9]*[a-z0-9]A)\s*\(")


def blank_comments(text, blank_strings=False):
    """The text with comments (and, if asked, string literals' contents) made
    spaces, line ends kept so that line numbers stay right."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                          or text[i - 2:i] in ("u8", "LR")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            body = text[i:end]
            out.append(re.sub(r"[^\n]", " ", body) if blank_strings else body)
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if blank_strings else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(text, start):
    """The top-level arguments of the call whose opening bracket is just
    before `start`."""
    depth, args, cur, i = 0, [], [], start
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{<" and not (c == "<" and text[i:i + 2] in ("<<", "<=")):
            depth += 1 if c != "<" else 0
        if c in "([{":
            pass
        if c in ")]}":
            if depth == 0:
                args.append("".join(cur).strip())
                return [a for a in args if a]
            depth -= 1
        if c == "," and depth == 0:
            args.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    return [a for a in args if a]


def narrow(arg, strings, code, pos):
    if "u8string" in arg or "char8_t" in arg or "u8path" in arg:
        return False
    if NARROW_MAKERS.fullmatch(arg) or arg.startswith("std::string(") or arg.startswith("std::string{"):
        return True
    m = re.match(r"[*&(\s]*([A-Za-z_]\w*)", arg)
    if not m:
        return False
    # `name` itself, or `name + "..."`; not `name.member` or `name(...)`.
    rest = arg[m.end():].lstrip()
    if rest and not rest.startswith("+"):
        return False
    declared = declared_type(m.group(1), code, pos)
    if declared is not None:
        return re.fullmatch(r"(?:std::)?(?:string|string_view)", declared) is not None
    return m.group(1) in strings


def declared_type(name, code, pos):
    """The type of the last declaration of `name` before `pos` in the file,
    None when the file declares no such name there."""
    last = None
    pattern = re.compile(r"([A-Za-z_][\w:]*(?:<[^<>;]*>)?)\s*(?:const\s*)?[&*]{0,2}\s*\b" + re.escape(name) +
                         r"\s*(?=[;,=)({\[])")
    for m in pattern.finditer(code, 0, pos):
        if m.group(1) in ("return", "const", "else", "case", "throw", "co_return", "delete", "new"):
            continue
        last = m.group(1)
    return last


def string_names(path, root, seen=None):
    """Names declared as std::string or std::string_view in the file and in
    the program's headers it includes."""
    seen = set() if seen is None else seen
    if path in seen or not os.path.isfile(path):
        return set()
    seen.add(path)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank_comments(f.read())
    names = set(STRING_DECL.findall(text))
    for inc in INCLUDE.findall(text):
        for base in (os.path.dirname(path), root):
            candidate = os.path.normpath(os.path.join(base, inc))
            if os.path.isfile(candidate):
                names |= string_names(candidate, root, seen)
                break
    return names


def lib_root(path):
    parts = os.path.abspath(path).split(os.sep)
    for i in range(len(parts) - 1, 0, -1):
        if parts[i - 1] == "src" and parts[i] == "lib":
            return os.sep.join(parts[:i + 1])
    return os.path.dirname(os.path.abspath(path))


def scan(path, root=None):
    """(line, kind, text) for each narrow path call in the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    code = blank_comments(raw)
    bare = blank_comments(raw, blank_strings=True)
    strings = string_names(path, root or lib_root(path))
    found = []

    def line_of(pos):
        return code.count("\n", 0, pos) + 1

    def add(pos, kind):
        line = line_of(pos)
        found.append((line, kind, raw.splitlines()[line - 1].strip()))

    for m in FOPEN.finditer(bare):
        add(m.start(), "fopen")
    uses_streams = re.search(r"\bfstream\b|\b[io]fstream\b", bare) is not None
    for m in STREAM.finditer(bare):
        args = arguments(code, m.end())
        if args and narrow(args[0], strings, code, m.start()):
            add(m.start(), "stream")
    if uses_streams:
        for m in OPEN.finditer(bare):
            args = arguments(code, m.end())
            if args and narrow(args[0], strings, code, m.start()):
                add(m.start(), "stream")
    for m in FS_CALL.finditer(bare):
        if m.group(1) not in FS_FUNCS:
            continue
        args = arguments(code, m.end())
        checked = args[:2] if m.group(1) in TWO_PATHS else args[:1]
        if any(narrow(a, strings, code, m.start()) for a in checked):
            add(m.start(), "filesystem")
    for m in GETENV.finditer(code):
        name = re.search(r'"([^"]*)"', m.group(1))
        if name and PATH_VARIABLE.search(name.group(1)):
            add(m.start(), "getenv")
    for m in WIN32_A.finditer(bare):
        add(m.start(), "win32-A")
    return sorted(set(found))


# Each kind in the forms the program might write it, and the right forms,
# which must not be found.
SELF_TEST = [
    ("fopen", 'void f(const std::string& p) { std::FILE* x = std::fopen(p.c_str(), "r+b"); }'),
    ("fopen", 'FILE* f(const char* p) { return fopen(p, "rb"); }'),
    ("stream", "void f(const std::string& name) { std::ifstream in(name); }"),
    ("stream", 'void f(const std::string& name) { std::ofstream out(name + ".tmp", std::ios::binary); }'),
    ("stream", "void f(const std::string& name) { std::fstream io; io.open(name); }"),
    ("stream", "void f(const Config& c) { std::ifstream in{c.file.c_str()}; }"),
    ("filesystem", "bool f(const std::string& path) { std::error_code ec; return std::filesystem::exists("
                   "std::filesystem::status(path, ec)); }"),
    ("filesystem", "void f(std::string_view from, const std::string& to) { std::error_code ec; "
                   "fs::rename(fs::u8path(std::string(from)), to, ec); }"),
    ("filesystem", "void f(const std::string& name) { const fs::path p(name); }"),
    ("filesystem", "void f(const QString& name) { std::filesystem::remove(name.toStdString()); }"),
    ("getenv", 'std::string f() { const char* p = std::getenv("PATH"); return p ? p : ""; }'),
    ("getenv", 'QByteArray f() { return qgetenv("LOCALAPPDATA"); }'),
    ("win32-A", "HANDLE f(const char* p) { return CreateFileA(p, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, "
                "nullptr); }"),
    ("win32-A", "void f(SHELLEXECUTEINFOA* i) { ShellExecuteExA(i); }"),
    (None, "bool f(const std::string& path) { std::error_code ec; return std::filesystem::exists("
           "std::filesystem::status(path_from_utf8(path), ec)); }"),
    (None, 'void f(const std::filesystem::path& file) { std::fstream io(file, std::ios::in); std::ifstream in; '
           'in.open(file); }'),
    (None, 'FILE* f(const std::wstring& w) { return _wfopen(w.c_str(), L"rb"); }'),
    (None, 'std::optional<std::string> f() { if (const char* v = std::getenv("DOMAIN_URL")) return v; '
           'return {}; }'),
    (None, "DWORD f(wchar_t* b) { return GetEnvironmentVariableW(L\"PATH\", b, 10) + "
           "GetModuleFileNameW(nullptr, b, 10); }"),
    (None, 'void f(const std::string& path) { log("fopen(" + path + ") CreateFileA(x)"); } // fopen(p)'),
    (None, "void f(const fs::path& dir, const std::string& name) { fs::create_directories(dir / "
           "path_from_utf8(name)); }"),
]


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for number, (kind, source) in enumerate(SELF_TEST):
            path = os.path.join(folder, f"case{number}_windows.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write("#include <string>\n" + source + "\n")
            kinds = sorted({k for _, k, _ in scan(path, folder)})
            expected = [kind] if kind else []
            if kinds != expected:
                failures += 1
                print(f"FAIL: {source}\n  expected {expected or 'nothing'}, found {kinds or 'nothing'}")
    print(f"{len(SELF_TEST)} cases, {failures} failed")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    files = []
    args = argv[1:]
    while args:
        if args[0] == "--list" and len(args) > 1:
            with open(args[1], encoding="utf-8") as f:
                files += [line.strip() for line in f if line.strip()]
            args = args[2:]
        else:
            files.append(args.pop(0))
    if not files:
        print("FAIL: no source to check", file=sys.stderr)
        return 1
    total, missing = 0, 0
    for path in files:
        if not os.path.isfile(path):
            # Written by the build (the packed page, moc's output): nothing of
            # the program's own path handling lives there.
            missing += 1
            continue
        for line, kind, text in scan(path):
            total += 1
            print(f"{path}:{line}: {kind}: {text}")
    print(f"{len(files) - missing} Windows sources checked, {total} narrow path calls")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
