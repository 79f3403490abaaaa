#!/usr/bin/env python3
"""Fails on a file of the non-test code over 600 lines or a function over 120
(a file or a function that long does several jobs, and the next change to it is
harder to review than it need be), listing each.

    scripts/check-sizes.py [--file-limit N] [--limit N] [--all] [FILE...]

Without files it checks what git tracks outside tests/: C and C++ (a function
is a body in braces after a parameter list at namespace or class scope; a lambda
counts with the function it is in) and Python (every def, nested ones too).
A function's length runs from its first line to its last. The few known ones
below are still to be split; they are left out unless --all. Exit status 0 when
nothing else is too long, 1 with a line for each that is, 2 for bad usage.
"""

import argparse
import ast
import os
import re
import subprocess
import sys

CPP = (".c", ".cc", ".cpp", ".h", ".hpp")
PY = (".py",)
# Still to be split (other work was under way in them); take a line out once
# its file or function is short enough.
KNOWN_FILES: set = set()
KNOWN_FUNCTIONS: set = set()
SCOPE_WORDS = re.compile(r"\b(namespace|class|struct|union|enum|extern)\b")


def without_template_heads(head):
    """The head with each `template <...>` parameter list taken out (its
    `class` and parentheses are not the declaration's)."""
    while True:
        m = re.search(r"\btemplate\s*<", head)
        if not m:
            return head
        depth, j = 1, m.end()
        while j < len(head) and depth:
            depth += {"<": 1, ">": -1}.get(head[j], 0)
            j += 1
        head = head[:m.start()] + " " + head[j:]


def blank_cpp(text):
    """The text with comments, string and character literals and preprocessor
    lines blanked out (newlines kept, so line numbers stay)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # a directive, with its continuation lines
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        m = re.match(r'R"([^(\s\\]{0,16})\(', text[i:i + 20])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        if c in "\"'":
            # a digit separator (1'000) is no character literal
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def cpp_functions(text):
    """(name, first line, last line) of each function body at namespace or
    class scope."""
    code = blank_cpp(text)
    found = []
    # each open brace: 'scope' (namespace, class, extern, the file), 'body'
    # (a function) or 'data' (an initializer); only a scope's braces are read
    stack = []
    head_start = 0  # where the text before the next brace at this scope starts
    for i, c in enumerate(code):
        if c not in "{};":
            continue
        inside = any(kind not in ("scope", "expr") for kind, _, _ in stack) or (stack and stack[-1][0] == "expr")
        if c == ";":
            if not inside:
                head_start = i + 1
            continue
        if c == "{":
            if inside:
                stack.append(("nested", None, None))
                continue
            raw = code[head_start:i]
            lead = re.match(r"\s*(?:(?:public|private|protected)\s*:\s*)*", raw).end()
            line = code.count("\n", 0, head_start + lead) + 1
            head = without_template_heads(re.sub(r"\b(public|private|protected)\s*:", " ", raw))
            if head.count("(") > head.count(")") or re.search(r"\)\s*(noexcept\s*)?:(?!:).*[\w>]\s*$", head, re.S):
                # a brace inside a parameter list or a constructor's member
                # initializers: the body is still to come
                stack.append(("expr", None, None))
                continue
            if re.search(r"=\s*$", head):
                stack.append(("data", None, None))
            elif "(" in head and not SCOPE_WORDS.search(head.split("(")[0].replace("extern", "")):
                name = re.findall(r"([~\w:]+(?:operator\s*\S+?)?)\s*\(", head)
                stack.append(("body", line, name[0] if name else "?"))
            elif SCOPE_WORDS.search(head) and not re.search(r"\benum\b", head):
                stack.append(("scope", None, None))
            else:
                stack.append(("data", None, None))
            head_start = i + 1
            continue
        # c == "}"
        if not stack:
            continue
        kind, first, name = stack.pop()
        if kind == "body":
            found.append((name, first, code.count("\n", 0, i) + 1))
        if kind != "expr" and not any(k != "scope" for k, _, _ in stack):
            head_start = i + 1
    return found


def py_functions(text, path):
    try:
        tree = ast.parse(text, filename=path)
    except SyntaxError as e:
        raise ValueError(f"{path}:{e.lineno}: cannot parse: {e.msg}")
    return [(node.name, node.lineno, node.end_lineno) for node in ast.walk(tree)
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]


def tracked_files():
    """git's files, or outside a work tree every file but the build's."""
    try:
        out = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True).stdout.decode()
        names = out.split("\0")
    except (OSError, subprocess.CalledProcessError):
        names = [os.path.relpath(os.path.join(d, f)) for d, subs, files in os.walk(".")
                 for f in files if not os.path.relpath(d).startswith(("build", ".git"))]
    return sorted(f for f in names if f and not f.startswith("tests/") and f.endswith(CPP + PY))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--file-limit", type=int, default=600, help="the longest a file may be, in lines")
    ap.add_argument("--limit", type=int, default=120, help="the longest a function may be, in lines")
    ap.add_argument("--all", action="store_true", help="list the known long files and functions too")
    ap.add_argument("files", nargs="*", help="files to check (default: git's files outside tests/)")
    args = ap.parse_args(argv)
    if not args.files:
        os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    try:
        files = args.files or tracked_files()
        long = []
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
            if lines > args.file_limit and (args.all or path not in KNOWN_FILES):
                long.append(f"{path}: {lines} lines (file limit {args.file_limit})")
            functions = py_functions(text, path) if path.endswith(PY) else cpp_functions(text)
            long += [f"{path}:{first}: {name} is {last - first + 1} lines (limit {args.limit})"
                     for name, first, last in functions
                     if last - first + 1 > args.limit and (args.all or (path, name) not in KNOWN_FUNCTIONS)]
    except OSError as e:
        print(f"check-sizes: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    except ValueError as e:
        print(f"check-sizes: {e}", file=sys.stderr)
        return 2
    for line in long:
        print(line)
    return 1 if long else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
