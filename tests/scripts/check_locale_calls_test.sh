#!/usr/bin/env bash
# scripts/check-locale-calls: which lines it refuses (conversions through the player's locale) and which it lets
# through (the locale-free forms, comments, texts, members of other names); and that it fails on a tree holding one.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$root/scripts/check-locale-calls" <<'EOF' || exit 1
import importlib.machinery
import sys

check = importlib.machinery.SourceFileLoader("check", sys.argv[1]).load_module()

refused = [
    "double d = std::strtod(text, nullptr);",
    "long n = atol(s.c_str());",
    "float f = std::stof(s);",
    "int v = std::stoi(s);",
    "sscanf(line, \"%d %d\", &a, &b);",
    "std::snprintf(text, sizeof text, \"%.1f\", value);",
    "n = snprintf(buf, size,\n             \"%5.2Le\", v);",
    "printf(\"%'d files\", n);",
    "g_autofree char* t = g_strdup_printf(\"%g\", scale);",
    "if (std::tolower(static_cast<unsigned char>(c)) == 'i')",
    "return ::toupper(c);",
    "ok = isalpha(c) || c == '_';",
    "same = strcasecmp(a, b) == 0;",
    "auto doc = nlohmann::json::parse(text);",
    "Json message = Json::parse(text, nullptr, false);",
    "auto j = R\"({\"a\": 1.5})\"_json;",
    "out.imbue(std::locale(\"\"));",
    "std::locale::global(std::locale{\"\"});",
    "auto s = fmt::format(\"{:L}\", n);",
    "auto s = fmt::format(\"{0:>10.2Lf}\", v);",
    "constexpr auto Limit = 1'000'000; auto c = std::tolower(x);",
]
allowed = [
    "// std::strtod would read the locale's comma",
    "/* tolower(c) */ auto c = ascii_lower(x);",
    "log(\"strtod(x) and %.1f are refused\");",
    "auto r = std::from_chars(text.data(), text.data() + text.size(), value);",
    "auto s = fmt::format(\"{:.1f}% of {}\", value, total);",
    "std::snprintf(text, sizeof text, \"%d%%f %s\", n, name);",
    "if (is_ascii_alnum(c) || std::isdigit(c)) {}",
    "auto t = word.tolower(); auto u = Text::toupper(c); auto v = my_isalpha(c);",
    "out.imbue(std::locale::classic());",
    "auto doc = qm::parse_json(text);",
    "auto doc = qm::parse_json<nlohmann::ordered_json>(text, nullptr, false);",
    "#include <cctype>",
    "char c = u8'a'; auto r = std::from_chars(p, e, v);",
    "std::fprintf(stderr, \"%s (%ld)\\n\", what, n);",
]
failures = []
for line in refused:
    if not check.findings("int x;\n" + line + "\n"):
        failures.append("not refused: " + line)
    elif check.findings("int x;\n" + line + "\n")[0][0] != 2:
        failures.append(f"refused on the wrong line ({check.findings(line)}): {line}")
for line in allowed:
    if check.findings(line + "\n"):
        failures.append(f"refused ({check.findings(line)[0][1]}): {line}")
if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
EOF

# A tree with one refused call fails and names it; the repository's own tree passes.
mkdir -p "$work/src"
printf '#include <cstdlib>\n\ndouble rate(const char* t) {\n    return std::strtod(t, nullptr);\n}\n' \
  >"$work/src/rate.cpp"
out="$("$root/scripts/check-locale-calls" "$work/src")" && { echo "FAIL: a strtod passed: $out"; exit 1; }
[[ "$out" == *"rate.cpp:4: reads the number with the locale's decimal point"* ]] || { echo "FAIL: $out"; exit 1; }
out="$("$root/scripts/check-locale-calls")" || { echo "FAIL: the repository: $out"; exit 1; }
echo "check-locale-calls: ok"
