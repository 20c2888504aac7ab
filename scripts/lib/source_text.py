"""C and C++ source text as the checks in scripts/ read it: code only, with positions kept."""
import bisect


def strip_code(text):
    """The source with comments and string and character literals blanked out, line structure kept.

    A literal keeps its quotes, so that a call still reads as taking an argument."""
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
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim_end = text.find("(", i + 2)
            delim = text[i + 2:delim_end]
            j = text.find(")" + delim + '"', delim_end)
            j = n if j < 0 else j + len(delim) + 2
            out.append('""' + "".join(ch if ch == "\n" else " " for ch in text[i + 2:j]))
            i = j
        elif c == "'" and _in_number(text, i):
            out.append(c)  # a digit separator, as in 10'000
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _in_number(text, i):
    """Whether the quote at i stands inside a number (a digit separator) rather than opening a character."""
    if i + 1 >= len(text) or not text[i + 1].isalnum():
        return False
    start = i
    while start > 0 and (text[start - 1].isalnum() or text[start - 1] in "_'"):
        start -= 1
    return start < i and text[start].isdigit()


class Lines:
    """Line numbers (from 1) of positions in one text."""

    def __init__(self, text):
        self.starts = [i for i, c in enumerate(text) if c == "\n"]

    def of(self, offset):
        return bisect.bisect_left(self.starts, offset) + 1


class Allowed:
    """The lines a check lets pass, each as (file, a piece of the line, why it is safe). An entry that no longer
    matches any line is reported too, so that the list never keeps what the code has lost."""

    def __init__(self, entries):
        self.entries = entries
        self.used = [False] * len(entries)

    def covers(self, file, line):
        """Whether an entry allows this line of that file; each entry that does counts as used."""
        hits = [k for k, (f, piece, _) in enumerate(self.entries) if f == file and piece in line]
        for k in hits:
            self.used[k] = True
        return bool(hits)

    def unused(self):
        """(file, piece) of each entry that allowed no line."""
        return [(f, piece) for (f, piece, _), used in zip(self.entries, self.used) if not used]
