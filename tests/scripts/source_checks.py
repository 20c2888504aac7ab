"""The source checks of scripts/ refuse every form they claim to refuse, and let the legitimate ones through.

Each case adds one file to a small tree that holds what the check's own list of exceptions names (so that the list
still matches) and runs the check on it: a form that must be refused fails the check naming that file and line; a
legitimate one leaves it passing. Each check also passes on the repository as it is, and fails when an entry of its
list no longer matches anything.
"""
import contextlib
import io
import pathlib
import shutil
import sys
import tempfile
import types

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
failures = []


def load(script):
    """The check `scripts/NAME` as a module (the file has no .py name to import it by)."""
    path = REPOSITORY / "scripts" / script
    module = types.ModuleType(script.replace("-", "_"))
    module.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module


def run(check, *args):
    """The exit code and output of a check run as `scripts/NAME ARGS...` (in this process: it is run many times)."""
    out = io.StringIO()
    saved = sys.argv
    sys.argv = [check.__name__, *map(str, args)]
    try:
        with contextlib.redirect_stdout(out):
            code = check.main()
    finally:
        sys.argv = saved
    return code, out.getvalue()


def expect(name, ok, output):
    if not ok:
        failures.append(f"{name}:\n{output}")


# (name, file name, source, the line (from 1) the check must name, or None where it must pass)
RAW_OPENS = [
    ("a one-line #define", "a.cpp", "#define OPEN_CONFIG(p) open(p, O_RDONLY)\n", 1),
    ("an object-like #define", "a.cpp", "#define OPENER open\n", 1),
    ("a #define over two lines", "a.cpp", "#define OPEN_IT(p) \\\n    open(p, O_RDONLY)\n", 2),
    ("&::open", "a.cpp", "auto opener = &::open;\n", 1),
    ("= open;", "a.cpp", "int (*opener)(const char*, int, ...) = open;\n", 1),
    ("fopen as an argument", "a.cpp", "void f() { call_with(fopen, path); }\n", 1),
    ("a namespace alias of std::filesystem", "a.cpp",
     "namespace sfs = std::filesystem;\nvoid f() {\n    sfs::copy_file(a, b);\n}\n", 3),
    ("an alias of that alias", "a.cpp",
     "namespace sfs = std::filesystem;\nnamespace files = sfs;\nvoid f() { files::copy(a, b); }\n", 3),
    ("using namespace std::filesystem", "a.cpp", "using namespace std::filesystem;\nvoid f() { copy(a, b); }\n", 1),
    ("a namespace alias of std", "a.cpp", "namespace s = std;\ns::ofstream out{path};\n", 2),
    ("std::fopen through an alias of std", "a.cpp", "namespace s = std;\nauto f = s::fopen(path, \"r\");\n", 2),
    ("a call after :", "a.cpp", "int fd = ready ? fd_ : open(path, O_RDONLY);\n", 1),
    ("a call after a label", "a.cpp", "void f(int k) {\n    switch (k) {\n    case 1: creat(path, 0644);\n    }\n}\n", 3),
    ("a call after +", "a.cpp", "int n = 1 + open(path, O_RDONLY);\n", 1),
    ("a call after <<", "a.cpp", "void f() { std::cerr << fopen(path, \"r\"); }\n", 1),
    ("a call after )", "a.cpp", "void f() { if (ready) open(path, O_RDONLY); }\n", 1),
    ("a call split over lines", "a.cpp", "auto fd =\n    open(path,\n         O_RDONLY);\n", 2),
    ("a name and its ( on two lines", "a.cpp", "FILE* f = std::fopen\n    (path, \"r\");\n", 1),
    ("return open(", "a.cpp", "int f() { return open(path, O_RDONLY); }\n", 1),
    ("::open(", "a.cpp", "int fd = ::open(path, O_RDONLY);\n", 1),
    ("openat64", "a.cpp", "int fd = ::openat64(dir, name, O_RDONLY);\n", 1),
    ("std::ifstream", "a.cpp", "std::ifstream in{path};\n", 1),
    ("std::wofstream", "a.cpp", "std::wofstream out{path};\n", 1),
    ("std::wifstream", "a.hpp", "#pragma once\nstruct S { std::wifstream in; };\n", 2),
    ("std::basic_filebuf", "a.cpp", "std::basic_filebuf<char> buffer;\n", 1),
    ("std::filesystem::copy_file", "a.cpp", "void f() { std::filesystem::copy_file(a, b); }\n", 1),
    ("fs::copy", "a.cpp", "void f() { fs::copy(a, b); }\n", 1),
    ("syscall(SYS_openat)", "a.cpp", "long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY);\n", 1),
    ("syscall(__NR_open)", "a.cpp", "long fd = syscall(__NR_open, path, O_RDONLY);\n", 1),
    ("g_fopen", "a.cpp", "FILE* f = g_fopen(path, \"r\");\n", 1),
    ("g_open", "a.cpp", "int fd = g_open(path, O_RDONLY, 0);\n", 1),
    ("g_file_set_contents", "a.cpp", "gboolean ok = g_file_set_contents(path, data, n, &error);\n", 1),
    ("g_file_get_contents", "a.cpp", "gboolean ok = g_file_get_contents(path, &data, &n, &error);\n", 1),
    ("g_key_file_load_from_file", "a.cpp", "g_key_file_load_from_file(keys, path, G_KEY_FILE_NONE, &error);\n", 1),
    ("g_mapped_file_new", "a.cpp", "GMappedFile* m = g_mapped_file_new(path, FALSE, &error);\n", 1),
    ("a GFile named by a path, read", "a.cpp",
     "GFile* file = g_file_new_for_path(path);\nGFileInputStream* in = g_file_read(file, nullptr, &error);\n", 2),
    ("a GFile named by a path, written", "a.cpp",
     "GFile* file = g_file_new_for_path(path);\n"
     "g_file_replace_contents(file, data, n, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr, &error);\n", 2),
    ("gdk_pixbuf_save", "a.cpp", "gdk_pixbuf_save(pixbuf, path, \"png\", &error, nullptr);\n", 1),
    ("gdk_pixbuf_new_from_file", "a.cpp", "GdkPixbuf* p = gdk_pixbuf_new_from_file(path, &error);\n", 1),
    ("gdk_pixbuf_new_from_file_at_size", "a.cpp", "auto* p = gdk_pixbuf_new_from_file_at_size(path, 32, 32, &e);\n", 1),
    ("gtk_window_set_icon_from_file", "a.cpp", "gtk_window_set_icon_from_file(window, path, &error);\n", 1),
    ("gtk_css_provider_load_from_path", "a.cpp", "gtk_css_provider_load_from_path(provider, path, &error);\n", 1),
    ("cairo_surface_write_to_png", "a.cpp", "cairo_surface_write_to_png(surface, path);\n", 1),
    ("a GLib opener taken as a pointer", "a.cpp", "auto save = &gdk_pixbuf_save;\n", 1),
    # Legitimate forms.
    ("a member .open(", "a.cpp", "void f(File& file) { file.open(path); }\n", None),
    ("a member ->open(", "a.cpp", "void f(File* file) { file->open(path); }\n", None),
    ("a static member Type::open(", "a.cpp", "auto s = Source::open(path);\n", None),
    ("a declaration FileResult open(", "a.hpp", "#pragma once\nFileResult open(const std::string& path);\n", None),
    ("a declaration after a template", "a.hpp", "std::optional<File> open(const Path& path);\n", None),
    ("a declaration of a pointer result", "a.hpp", "File* open(const char* name);\nFile& fopen(int n);\n", None),
    ("a definition of a member", "a.cpp", "FileResult Source::open(const std::string& path) { return {}; }\n", None),
    ("comments", "a.cpp", "// ::open(path) and std::ifstream in{path}\n/* fopen(path, \"r\");\n g_fopen(p) */\n", None),
    ("strings", "a.cpp",
     "auto a = \"fopen(path)\";\nauto b = R\"(std::ifstream in{path}; open(p))\";\nchar c = '(';\n", None),
    ("#include <fstream>", "a.cpp", "#include <fstream>\n#include \"util/open.hpp\"\n", None),
    ("a variable named open", "a.cpp",
     "void f() {\n    int open = 2;\n    while (open > 0)\n        --open;\n    g(text.substr(open + 1));\n}\n", None),
    ("a GFile named by a path, not read", "a.cpp", "GFile* file = g_file_new_for_path(path);\n", None),
    ("an image encoded in memory", "a.cpp",
     "gdk_pixbuf_save_to_buffer(p, &png, &n, \"png\", &error, nullptr);\nauto* q = gdk_pixbuf_new_from_bytes(b);\n",
     None),
    ("std::copy and copy options", "a.cpp",
     "void f() {\n    std::copy(a.begin(), a.end(), out);\n    auto o = fs::copy_options::overwrite_existing;\n}\n", None),
    ("a stream from a descriptor", "a.cpp", "FILE* f = ::fdopen(fd, \"r\");\n", None),
]

# (name, file below tests/, source, the line the check must name, or None where it must pass)
DEADLINES = [
    ("a chrono literal", "a_test.cpp", "void f() {\n    timing.request_timeout = 100ms;\n}\n", 2),
    ("milliseconds{}", "a_test.cpp", "auto t = std::chrono::milliseconds{300};\n", 1),
    ("milliseconds()", "a_test.cpp", "auto t = std::chrono::milliseconds(300);\n", 1),
    ("milliseconds without std", "a_test.cpp", "auto t = milliseconds{250};\n", 1),
    ("seconds with a fraction", "a_test.cpp", "auto t = 0.5s;\n", 1),
    ("duration<double>", "a_test.cpp", "auto t = std::chrono::duration<double>{0.3};\n", 1),
    ("duration<double, milli>", "a_test.cpp", "auto t = std::chrono::duration<double, std::milli>(300);\n", 1),
    ("microseconds", "a_test.cpp", "auto t = 250us;\nauto u = std::chrono::microseconds{500};\n", 1),
    ("a digit separator", "a_test.cpp", "auto t = 999'000us;\n", 1),
    ("wait_for", "a_test.cpp", "void f() { ready.wait_for(lock, 50ms); }\n", 1),
    ("a second divided", "a_test.cpp", "auto t = std::chrono::seconds{1} / 10;\n", 1),
    ("usleep", "a_test.cpp", "void f() { ::usleep(100000); }\n", 1),
    ("poll", "a_test.cpp", "void f() { ::poll(&pfd, 1, 100); }\n", 1),
    ("beside a scaled time", "a_test.cpp", "auto t = test::scaled(100ms) + 50ms;\n", 1),
    ("a JavaScript deadline", "e2e/a.mjs", "await until(ready, { timeoutMs: 200 });\n", 1),
    # Legitimate forms.
    ("scaled", "a_test.cpp", "auto t = test::scaled(100ms);\nauto u = qm::test::scaled(std::chrono::milliseconds{300});\n",
     None),
    ("scaled over two lines", "a_test.cpp", "auto t = test::scaled(\n    100ms);\n", None),
    ("zero", "a_test.cpp", "auto t = 0ms;\nauto u = std::chrono::milliseconds{0};\nEXPECT_EQ(f.wait_for(0s), x);\n", None),
    ("a second and more", "a_test.cpp", "auto t = 2s;\nauto u = 1500ms;\nauto v = std::chrono::seconds{1};\n", None),
    ("a pause between two looks", "a_test.cpp", "EXPECT_TRUE(eventually([&] { return done(); }, SafetyLimit, 10ms));\n",
     None),
    ("a named time", "a_test.cpp", "auto t = std::chrono::milliseconds{SafetyLimit};\n", None),
    ("poll without a short time", "a_test.cpp", "void f() { ::poll(&pfd, 1, 1000); ::poll(&pfd, 1, -1); }\n", None),
    ("poll with a named time, a short number after it", "a_test.cpp",
     "while (::poll(&pfd, 1, static_cast<int>(Limit.count())) == 1 &&\n       ::read(fd, &c, 1) == 1) {}\n", None),
    ("comments and strings", "a_test.cpp",
     "// a pause of 100ms\nauto s = \"timeout 0.3; 100ms\";\n/* std::chrono::milliseconds{300} */\n", None),
    ("names with digits", "a_test.cpp", "int x100ms = 1;\nauto y = v2s;\n", None),
]

# (name, file name, source, the line the check must name, or None where it must pass)
CURL_PERFORMS = [
    ("curl_easy_perform", "a.cpp", "CURLcode code = curl_easy_perform(handle);\n", 1),
    ("a multi handle of its own", "a.cpp", "void f() {\n    CURLM* multi = curl_multi_init();\n}\n", 2),
    ("the request run by CurlEasy", "a.cpp", "CURLcode code = easy->perform();\n", None),
    ("names in a comment and a string", "a.cpp", "// curl_easy_perform(handle)\nauto s = \"curl_multi_perform\";\n",
     None),
]

# (name, file name, source, the line the check must name, or None where it must pass)
FILE_MODES = [
    ("chmod", "a.cpp", "void f() { ::chmod(path, 0644); }\n", 1),
    ("chmod unqualified", "a.cpp", "int r = chmod(path, 0644);\n", 1),
    ("lchown", "a.cpp", "void f() { lchown(path, uid, gid); }\n", 1),
    ("fchmodat", "a.cpp", "void f() {\n    (void)::fchmodat(dir, name, mode, 0);\n}\n", 2),
    ("fchownat", "a.cpp", "int r = ::fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW);\n", 1),
    ("std::filesystem::permissions", "a.cpp", "void f() { std::filesystem::permissions(path, perms); }\n", 1),
    ("fs::permissions", "a.cpp", "void f() { fs::permissions(path, p, ec); }\n", 1),
    ("permissions through an alias", "a.cpp",
     "namespace sfs = std::filesystem;\nvoid f() {\n    sfs::permissions(path, p);\n}\n", 3),
    ("chmod taken as a pointer", "a.cpp", "auto change = &::chmod;\nint (*g)(const char*, mode_t) = chmod;\n", 1),
    ("a system-call number", "a.cpp", "long r = syscall(SYS_fchmodat, dir, name, mode);\n", 1),
    ("07777", "a.cpp", "mode_t mode = st.st_mode & 07777;\n", 1),
    ("a set-user-ID mode", "a.cpp", "auto out = open_regular_file_for_writing(p, {.mode = 04755});\n", 1),
    ("S_ISUID", "a.cpp", "mode_t m = S_ISUID | 0755;\n", 1),
    ("S_ISGID", "a.cpp", "if (st.st_mode & S_ISGID)\n    return;\n", 1),
    ("~S_IFMT", "a.cpp", "mode_t m = st.st_mode & ~S_IFMT;\n", 1),
    ("perms::set_uid", "a.cpp", "auto p = fs::perms::owner_all | fs::perms::set_uid;\n", 1),
    ("mkdir", "a.cpp", "void f() {\n    if (::mkdir(path, 0777) != 0)\n        return;\n}\n", 2),
    ("mkdirat unqualified", "a.cpp", "int r = mkdirat(dir, name, 0755);\n", 1),
    ("create_directories", "a.cpp", "void f() { std::filesystem::create_directories(p, ec); }\n", 1),
    ("create_directory through an alias", "a.cpp",
     "namespace sfs = std::filesystem;\nvoid f() {\n    sfs::create_directory(p);\n}\n", 3),
    # Legitimate forms.
    ("fchmod and fchown", "a.cpp", "void f(int fd) {\n    ::fchmod(fd, st.st_mode & 0777);\n    ::fchown(fd, u, g);\n}\n",
     None),
    ("the nine bits", "a.cpp", "mode_t a = 0777;\nmode_t b = 0644;\nmode_t c = st.st_mode & 0777;\n", None),
    ("members and other names", "a.cpp",
     "void f() {\n    tool.chmod(path);\n    p->chown(u);\n    Files::chmod(x);\n    check_directory_permissions(d);\n}\n",
     None),
    ("comments and strings", "a.cpp", "// ::chmod(path, 04755) keeps S_ISUID\nauto s = \"07777 fchmodat(\";\n", None),
    ("folders made through the helpers", "a.cpp",
     "void f() {\n    auto d = open_folder(p, true);\n    auto e = open_folder_below(d->get(), \"a/b\");\n"
     "    helper.mkdir(x);\n    make_directory_tree(p);\n}\n", None),
    ("numbers", "a.cpp", "auto a = 1'000'000;\nauto b = 0x1000;\nauto c = 10777;\ndouble d = 0.1234;\n", None),
]

# (name, file name, source, the line the check must name, or None where it must pass)
POOL_TASKS = [
    ("[&]", "a.cpp", "void f() {\n    rt::spawn([&] { work(); });\n}\n", 2),
    ("&name", "a.cpp", "void f() { rt::spawn_blocking([&items] { use(items); }); }\n", 1),
    ("this", "a.cpp", "void S::f() { rt::spawn([this] { run(); }); }\n", 1),
    ("&name after init-captures with commas", "a.cpp",
     "rt::spawn([a = std::make_pair(1, 2), b = f(x, y), &state] { use(a, b, state); });\n", 1),
    ("[=, &x]", "a.cpp", "rt::spawn([=, &x] { use(x); });\n", 1),
    ("qm::rt::spawn_with_result, the list on the next line", "a.cpp",
     "auto done = qm::rt::spawn_with_result(\n    [id, &state] { return state.check(id); });\n", 2),
    # Legitimate forms.
    ("copies, moves and a shared_ptr", "a.cpp",
     "rt::spawn([a, b = std::move(b), p = std::make_shared<S>(x, y)]() mutable { run(a, b, p); });\n", None),
    ("an address taken in an init-capture", "a.cpp", "rt::spawn([p = &g_value] { use(*p); });\n", None),
    ("a parameter taken by reference", "a.cpp", "rt::spawn([x](auto&& y) { use(x, y); });\n", None),
    ("rt::try_spawn", "a.cpp", "if (!rt::try_spawn([&work] { work(); }))\n    return;\n", None),
    ("a task passed by name", "a.cpp", "rt::spawn(std::move(run));\n", None),
    ("comments and strings", "a.cpp", "// rt::spawn([&] { work(); })\nauto s = \"rt::spawn([this] {\";\n", None),
]


def tree_with(names, source_root, extra=None):
    """A temporary tree with the named files of `source_root` and `extra` (name -> text)."""
    root = pathlib.Path(tempfile.mkdtemp())
    for name in names:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(source_root / name, root / name)
    for name, text in (extra or {}).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def check_cases(check, script, cases, kept, source_root, added, shown, args=lambda root: [root]):
    """Runs `script` on a tree of the `kept` files of `source_root` plus one case's file under `added`, once per case;
    a refused form must be named as `shown`/FILE:LINE."""
    for name, file_name, source, line in cases:
        root = tree_with(kept, source_root, {f"{added}/{file_name}": source})
        code, output = run(script, *args(root))
        if line is None:
            expect(f"{check} lets through {name}", code == 0, output)
        else:
            expect(f"{check} refuses {name}", code == 1 and f"{shown}/{file_name}:{line}: " in output, output)
        shutil.rmtree(root)


def check_stale_entry(check, script, kept, source_root, args=lambda root: [root]):
    """An allowed place that has gone fails the check until its entry goes too."""
    root = tree_with(kept[1:], source_root)
    code, output = run(script, *args(root))
    expect(f"{check} fails on a stale entry", code == 1 and "is no longer there" in output, output)
    shutil.rmtree(root)


def check_of_src(check, cases):
    """A check of src/ whose ALLOWED lists (file, piece of a line, reason): it passes on src/, refuses or lets through
    each case, and fails on a stale entry."""
    script = load(check)
    src = REPOSITORY / "src"
    code, output = run(script)
    expect(f"{check} on src/", code == 0, output)
    kept = sorted({f for f, _, _ in script.ALLOWED})
    check_cases(check, script, cases, kept, src, "added", "src/added")
    check_stale_entry(check, script, kept, src)


def check_test_deadlines():
    script = load("check-test-deadlines")
    code, output = run(script)
    expect("check-test-deadlines on tests/", code == 0, output)
    kept = sorted({f for f, _, _ in script.EXCEPTIONS})
    both_test_folders = lambda root: [root / "tests", root / "ui" / "tests"]  # noqa: E731
    check_cases("check-test-deadlines", script, DEADLINES, kept, REPOSITORY, "tests/added", "tests/added",
                both_test_folders)
    check_stale_entry("check-test-deadlines", script, kept, REPOSITORY, both_test_folders)


def check_one_helper(check, cases, helper):
    """A check of src/ that lets one helper file through: it passes on src/, and refuses or lets through each case
    beside that file, which stays in the tree and is let through."""
    script = load(check)
    code, output = run(script)
    expect(f"{check} on src/", code == 0, output)
    check_cases(check, script, cases, [helper], REPOSITORY / "src", "added", "added")


check_of_src("check-raw-opens", RAW_OPENS)
check_test_deadlines()
check_one_helper("check-curl-performs", CURL_PERFORMS, "util/curl_easy.cpp")
check_of_src("check-file-modes", FILE_MODES)
check_of_src("check-pool-task-captures", POOL_TASKS)
cases = (len(RAW_OPENS) + len(DEADLINES) + len(CURL_PERFORMS) + len(FILE_MODES) +
         len(POOL_TASKS) + 10)
if failures:
    print("\n\n".join(failures))
    print(f"{len(failures)} of {cases} cases failed")
    sys.exit(1)
print(f"source checks: {cases} cases passed")
