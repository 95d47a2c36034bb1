#!/usr/bin/env python3
"""Lists coroutine shapes that GCC 12 miscompiles, in the C++ sources given (or libs/,
misc/ and tests/ when none are given).

A coroutine body is a function or lambda body that holds co_await, co_return or co_yield
directly (not only inside a nested lambda). In such a body it reports:
  capture     a lambda coroutine with a non-empty capture list
  literal     a string literal inside a co_await expression
  binding     a structured binding declared in a coroutine body
  condition   co_await inside the condition of if, while, for or switch
Exit status 1 when anything is found. `--self-test` runs its own cases.
"""
import os
import re
import sys

KEYWORDS = {"if", "while", "for", "switch", "catch", "return", "co_return", "co_await", "sizeof", "decltype",
            "alignof", "noexcept", "requires"}
CO = re.compile(r"\b(co_await|co_return|co_yield)\b")


def mask(text):
    """Comments become spaces; the contents of string and character literals become 'x'
    (quotes kept, so literals stay visible); offsets are unchanged."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            for k in range(i + 2, end - 1):
                if out[k] != "\n":
                    out[k] = "x"
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = "x"
            i = j + 1
        else:
            i += 1
    return "".join(out)


def match_brackets(s):
    """Maps each opening (, [, { to its closing partner and back."""
    pairs, stack = {}, []
    for i, c in enumerate(s):
        if c in "([{":
            stack.append(i)
        elif c in ")]}" and stack:
            j = stack.pop()
            pairs[j], pairs[i] = i, j
    return pairs


def skip_back_ws(s, i):
    while i >= 0 and s[i].isspace():
        i -= 1
    return i


def body_kind(s, pairs, brace):
    """For the block opened at `brace`: ('lambda', capture_start) or ('function', None)
    when it is a function or lambda body, else None."""
    i = skip_back_ws(s, brace - 1)
    # Trailing return type: "-> T" before the brace; walk back over it to the "->".
    arrow = s.rfind("->", max(0, brace - 300), brace)
    if arrow >= 0 and not re.search(r"[;{}]", s[arrow:brace]):
        head = s[arrow + 2:brace]
        # the type may hold <...> and :: but not a statement
        if re.fullmatch(r"[\s\w:<>,&*\[\]()]*", head):
            i = skip_back_ws(s, arrow - 1)
    # Specifiers between ")" and the body.
    while True:
        m = re.search(r"\b(const|noexcept|override|final|mutable|volatile|constexpr|static)\s*$", s[max(0, i - 20):i + 1])
        if m:
            i = skip_back_ws(s, i - len(m.group(0)))
            continue
        if i >= 0 and s[i] == "&":
            i = skip_back_ws(s, i - 1)
            continue
        break
    if i < 0:
        return None
    if s[i] == "]":  # lambda without a parameter list
        return ("lambda", pairs.get(i))
    if s[i] != ")":
        return None
    open_paren = pairs.get(i)
    if open_paren is None:
        return None
    j = skip_back_ws(s, open_paren - 1)
    if j >= 0 and s[j] == "]":
        return ("lambda", pairs.get(j))
    m = re.search(r"([\w~]+)\s*$", s[max(0, j - 60):j + 1])
    if not m or m.group(1) in KEYWORDS:
        return None
    return ("function", None)


def scan(path, text):
    s = mask(text)
    pairs = match_brackets(s)
    line_of = lambda pos: text.count("\n", 0, pos) + 1
    # Every brace block that is a function or lambda body.
    bodies = {}
    for i, c in enumerate(s):
        if c == "{" and i in pairs:
            k = body_kind(s, pairs, i)
            if k:
                bodies[i] = k
    body_spans = sorted((b, pairs[b]) for b in bodies)

    def owner(pos):
        best = None
        for b, e in body_spans:
            if b < pos < e and (best is None or b > best[0]):
                best = (b, e)
        return best

    coroutines = set()
    for m in CO.finditer(s):
        o = owner(m.start())
        if o:
            coroutines.add(o)
    found = []

    def inside(pos, span):
        return owner(pos) == span

    for span in sorted(coroutines):
        b, e = span
        kind, cap = bodies[b]
        if kind == "lambda" and cap is not None:
            captures = s[cap + 1:pairs[cap]].strip()
            if captures:
                found.append((line_of(cap), "capture", "lambda coroutine captures [%s]" % " ".join(captures.split())))
        for m in re.finditer(r"\bco_await\b", s[b:e]):
            p = b + m.start()
            if not inside(p, span):
                continue
            # The co_await expression ends at the statement's end (or the closing bracket around it).
            depth, q = 0, p
            while q < e:
                ch = s[q]
                if ch in "([{":
                    depth += 1
                elif ch in ")]}":
                    if depth == 0:
                        break
                    depth -= 1
                elif ch in ";," and depth == 0:
                    break
                q += 1
            if '"' in s[p:q]:
                found.append((line_of(p), "literal", "string literal inside a co_await expression"))
        for m in re.finditer(r"\b(if|while|for|switch)\s*(constexpr\s*)?\(", s[b:e]):
            p = b + m.end() - 1
            if not inside(p, span) or p not in pairs:
                continue
            cond = s[p:pairs[p]]
            # A for statement's init part is not a condition.
            if m.group(1) == "for":
                parts = cond.split(";")
                cond = ";".join(parts[1:]) if len(parts) > 1 else ""
            if m.group(1) in ("if", "switch") and ";" in cond:
                cond = cond.split(";", 1)[1]  # if (init; condition)
            if re.search(r"\bco_await\b", cond):
                found.append((line_of(p), "condition", "co_await inside the condition of %s" % m.group(1)))
        for m in re.finditer(r"\bauto\s*(&&|&)?\s*\[", s[b:e]):
            p = b + m.start()
            if inside(p, span):
                found.append((line_of(p), "binding", "structured binding in a coroutine body"))
    return [(path, ln, kind, msg) for ln, kind, msg in sorted(set(found))]


def sources(args):
    roots = args or ["libs", "misc", "tests"]
    for r in roots:
        if os.path.isfile(r):
            yield r
            continue
        for d, dirs, files in os.walk(r):
            dirs[:] = [x for x in dirs if x != "node_modules" and not x.startswith("build")]
            for f in sorted(files):
                if f.endswith((".cpp", ".hpp", ".h", ".cc")):
                    yield os.path.join(d, f)


def self_test():
    cases = [
        ("a lambda coroutine that captures",
         "auto f = [x]() -> asio::awaitable<void> { co_await g(x); };", {"capture"}),
        ("a lambda coroutine without captures",
         "auto f = [](int x) -> asio::awaitable<void> { co_await g(x); };", set()),
        ("a capturing lambda that is no coroutine, inside a coroutine",
         "asio::awaitable<void> F() { auto h = [this] { return 1; }; co_await g(h); }", set()),
        ("a string literal in a co_await expression",
         'asio::awaitable<void> F() { co_await Write(s, "hello"); }', {"literal"}),
        ("a literal in a plain statement of a coroutine",
         'asio::awaitable<void> F() { std::string m = "a;b"; co_await Write(s, m); }', set()),
        ("a literal in a comment",
         'asio::awaitable<void> F() { co_await Write(s, m);  // "x"\n }', set()),
        ("co_await in an if condition",
         "asio::awaitable<void> F() { if (!co_await Ok()) co_return; }", {"condition"}),
        ("co_await in a while condition",
         "asio::awaitable<void> F() { while (co_await More()) {} }", {"condition"}),
        ("co_await in an if statement's body only",
         "asio::awaitable<void> F() { if (x) { co_await More(); } }", set()),
        ("a structured binding in a coroutine",
         "asio::awaitable<void> F() { auto [ec, n] = co_await r(); }", {"binding"}),
        ("a structured binding in a plain function",
         "int F() { auto [a, b] = P(); return a; }", set()),
        ("a structured binding in a plain lambda inside a coroutine",
         "asio::awaitable<void> F() { auto h = [](P p) { auto& [a, b] = p; return a; }; co_await g(h); }", set()),
        ("a member coroutine with a trailing return type",
         "auto C::F() const -> asio::awaitable<int> { if (co_await Ok()) co_return 1; co_return 0; }", {"condition"}),
    ]
    bad = 0
    for name, code, want in cases:
        got = {k for _, _, k, _ in scan("case", code)}
        if got != want:
            bad += 1
            print("FAIL %s: want %s, got %s" % (name, sorted(want), sorted(got)))
    print("%d of %d cases pass" % (len(cases) - bad, len(cases)))
    return 1 if bad else 0


def main(argv):
    if argv[:1] == ["--self-test"]:
        return self_test()
    found = []
    for path in sources(argv):
        with open(path, encoding="utf-8", errors="replace") as f:
            found += scan(path, f.read())
    for path, ln, kind, msg in found:
        print("%s:%d: %s: %s" % (path, ln, kind, msg))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
