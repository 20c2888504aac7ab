// The body half of a file download and the finaliser, without a network.
#include "download_framework/file_download.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"
#include "support/timing.hpp"

namespace qm::download_framework {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Hashes with OpenSSL directly, so the expected values don't come from the code under test. Each
// byte becomes two lower-case digits, padded with a zero (10 gives "0a"), which makes 40
// characters for the 20 bytes of a SHA-1.
std::string sha1_hex(std::string_view data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::string out;
    for (unsigned char b : md)
        out += fmt::format("{:02x}", b);
    return out;
}

// With a zero progress interval the number of progress messages in these tests follows from the
// chunk count, not from how fast the machine is. The rename wait stays above zero but short, and
// is scaled like the other waits in the tests.
DownloadTimings quick_timings() {
    DownloadTimings t;
    t.progress_interval = 0ms;
    t.rename_backoff_step = test::scaled(10ms);
    return t;
}

// Takes what is already queued and stops at the first empty receive, so it doesn't wait for later
// messages. An event of another kind would make std::get throw and fail the test.
std::vector<ProgressMessage> drain(EventReceiver& rx) {
    std::vector<ProgressMessage> out;
    while (auto m = rx.recv_for(0ms))
        out.push_back(std::get<ProgressMessage>(*m));
    return out;
}

// The error_code overload keeps a missing file from throwing. Zero therefore stands for both "no
// such file" and "empty file"; a test that must tell them apart has to check for existence too.
std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Everything one BodyReceiver needs, under a fresh directory. The order of use is: construct,
// change the task if the case needs it, make_channel(), receiver(), then open, on_chunk and finish
// on the receiver.
struct Attempt {
    // The argument is the content the manifest promises, not what a test later sends: its length
    // becomes the task's size and its hash the expected one. With with_hash false no hash is set,
    // which leaves the length as the check.
    explicit Attempt(std::string content_or_hash_source, bool with_hash = true) {
        task.url = "http://127.0.0.1:9/files";
        task.path = (dir.path() / "data" / "file.bin").string();
        task.size = content_or_hash_source.size();
        if (with_hash)
            task.expected_sha1 = sha1_hex(content_or_hash_source);
    }
    // The worker number 4 has to come back in the progress messages; the first body test looks for
    // it.
    BodyReceiver receiver() { return BodyReceiver{task, tx, 4, control, timings}; }
    // Holds for names of up to 250 bytes. Longer ones get a different temporary name, so the test
    // of long names counts directory entries instead of using this.
    fs::path part() const { return task.path + ".part"; }

    // Declared first, so it is destroyed after the members below it.
    test::TempDir dir;
    DownloadTask task;
    DownloadTimings timings = quick_timings();
    // Starts as Running so that chunks pass straight through until a test pauses, cancels or
    // closes it.
    ControlWatch control{DownloadControlState::Running};
    EventChannel::Sender tx;
    EventReceiver rx;
    // What the server is supposed to have answered. finish() takes it for the text of a mismatch
    // error; the missing content length here is separate from the length a test passes to open().
    ResponseFacts facts{200, "http://127.0.0.1:9/files", "application/octet-stream", std::nullopt};

    // Has to run before receiver(), which hands tx to the receiver. The two ends are kept apart so
    // that a test can drop the receiving one while the sender lives on.
    void make_channel() {
        auto [s, r] = EventChannel::create(EventChannelCapacity);
        tx = std::move(s);
        rx = std::move(r);
    }
};

// Surrounding blanks are trimmed and upper-case digits lowered before the value is accepted;
// whatever else is not exactly 40 hex digits counts as no hash at all.
TEST(FileDownloadSha1, OnlyFortyHexDigitsAreChecked) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::string lower = "0123456789abcdef0123456789abcdef01234567";
    // The refused values are 39 digits, 41 digits, 40 characters ending in a "g", and nothing.
    const Case cases[] = {
        {lower, lower},
        {"  0123456789ABCDEF0123456789ABCDEF01234567\t", lower},
        {lower.substr(1), std::nullopt},
        {lower + "8", std::nullopt},
        {lower.substr(1) + "g", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_sha1(c.in), c.out) << c.in;
}

// A code without a known reason phrase still gives a text, with the number kept in front.
TEST(FileDownloadStatus, TextsWithReasonPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// 25 chunks of 100 bytes give messages after chunk 10 (1000 bytes) and chunk 20 (2000 bytes). The
// last five chunks stay unreported until finish() sends the closing message with 2500.
TEST(FileDownloadBody, ProgressAfterEveryTenthChunkAndAtTheEnd) {
    std::string content;
    for (int i = 0; i < 25; ++i)
        content += std::string(100, static_cast<char>('a' + i % 26));
    Attempt a{content};
    a.make_channel();
    auto r = a.receiver();
    ASSERT_TRUE(r.open(content.size()));
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(r.on_chunk({content.data() + i * 100, 100}));
    ASSERT_TRUE(r.finish(a.facts));

    const auto events = drain(a.rx);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].downloaded, 1000u);
    EXPECT_EQ(events[1].downloaded, 2000u);
    EXPECT_EQ(events[2].downloaded, 2500u);
    EXPECT_EQ(events[2].total, 2500u);
    EXPECT_EQ(events[2].worker_id, 4u);
    EXPECT_EQ(events[2].path, a.task.path);
    // finish() has moved the temporary file to its final name, so the content is there and the
    // ".part" name is gone.
    EXPECT_EQ(test::read_file(a.task.path), content);
    EXPECT_FALSE(fs::exists(a.part()));
}

// The length given to open() wins over the manifest size as the reported total: 4, not 25. Of the
// 14 bytes received, progress shows min(14, 4) = 4, while the error text gives the real 14.
TEST(FileDownloadBody, ProgressIsCappedAtTotalWhileTheMismatchTextCountsEverything) {
    Attempt a{"0123456789"};
    // Raised from 10, because 14 bytes would otherwise cross the manifest size and be refused in
    // on_chunk(). At 25 the chunk is accepted and the failure comes from finish().
    a.task.size = 25;
    a.make_channel();
    auto r = a.receiver();
    ASSERT_TRUE(r.open(4));
    ASSERT_TRUE(r.on_chunk({"something else", 14}));
    auto result = r.finish(a.facts);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("downloaded=14,"), std::string::npos) << result.error().message;
    const auto events = drain(a.rx);
    // One chunk is too few for a message on the way, so this is the closing one, and it is sent
    // even though finish() then reports a failure.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].total, 4u);
    EXPECT_EQ(events[0].downloaded, 4u);
}

TEST(FileDownloadBody, ChecksumMismatchLeavesTheOldTargetAndNoPartFile) {
    Attempt a{"the real content"};
    a.make_channel();
    test::write_file(a.task.path, "old");
    auto r = a.receiver();
    ASSERT_TRUE(r.open(std::nullopt));
    // Also 16 bytes, like the promised content, so the length agrees and the hash alone can tell
    // the two apart.
    ASSERT_TRUE(r.on_chunk({"not the content!", 16}));
    auto result = r.finish(a.facts);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("checksum mismatch (sha1): expected=" + *a.task.expected_sha1 +
                                                   ", actual=" + sha1_hex("not the content!")));
    // The check comes before the rename, so a bad body never replaces a good file that was already
    // there.
    EXPECT_EQ(test::read_file(a.task.path), "old");
    EXPECT_FALSE(fs::exists(a.part()));
}

// The three bodies have 5, 16 and 17 bytes against a size of 16. With no hash to compare, a wrong
// length is the one sign of a bad body, and the error must name the size, not a checksum.
TEST(FileDownloadBody, WithoutAHashTheLengthMustMatchTheManifest) {
    for (const std::string body : {"short", "exactly sixteen!", "a little too long"}) {
        Attempt a{"exactly sixteen!", /*with_hash=*/false};
        a.make_channel();
        auto r = a.receiver();
        ASSERT_TRUE(r.open(std::nullopt));
        // A longer body fails at the chunk that crosses the size, a shorter one at its end.
        auto result = r.on_chunk({body.data(), body.size()});
        // A chunk that failed has already ended the attempt, so finish() is called for the 5-byte
        // and 16-byte bodies but not for the 17-byte one.
        if (result)
            result = r.finish(a.facts);
        EXPECT_FALSE(fs::exists(a.part()));
        if (body.size() == a.task.size) {
            EXPECT_TRUE(result);
            EXPECT_EQ(test::read_file(a.task.path), body);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message.starts_with(
                fmt::format("size mismatch: expected=16 bytes, received={} ", body.size())))
                << result.error().message;
            EXPECT_EQ(result.error().message.find("checksum mismatch"), std::string::npos);
            EXPECT_FALSE(fs::exists(a.task.path));
        }
    }
}

// A chunk that would cross the manifest size is refused whole, not cut down to fit. With a size of
// 25, chunks of 20 and 1 MiB leave 20 bytes, 25 and 1 leave 25, and a single 26 leaves none.
TEST(FileDownloadBody, NothingPastTheManifestSizeIsWritten) {
    struct Case {
        const char* name;
        bool with_hash;
        std::optional<std::uint64_t> declared;
        std::vector<std::size_t> chunks;  // the last one crosses the size
        std::uint64_t written;            // bytes on disk when the attempt failed
    };
    // In the last row 10 GiB are declared for a 25-byte file, so open() itself refuses. The chunks
    // and the written count of that row are never used.
    const Case cases[] = {
        {"hashed, no declared length", true, std::nullopt, {20, 1024 * 1024}, 20},
        {"no hash", false, std::nullopt, {25, 1}, 25},
        {"one chunk too many", true, std::nullopt, {26}, 0},
        {"a declared length above the size", true, 10ULL << 30, {20, 6}, 0},
    };
    for (const auto& c : cases) {
        Attempt a{std::string(25, 'x'), c.with_hash};
        a.make_channel();
        auto r = a.receiver();
        auto opened = r.open(c.declared);
        std::optional<FileError> failure;
        if (!opened) {
            failure = opened.error();
        } else {
            // A second name for the temporary file keeps what was written after the attempt removes it (a response
            // that announced more than the file gets none).
            const fs::path spy = a.dir.path() / "spy";
            // Made before the first chunk. Both names share one file, so bytes written later
            // through the ".part" name show in the size of spy.
            if (fs::exists(a.part()))
                fs::create_hard_link(a.part(), spy);
            for (std::size_t n : c.chunks) {
                const std::string chunk(n, 'x');
                if (auto written = r.on_chunk({chunk.data(), chunk.size()}); !written) {
                    failure = written.error();
                    break;
                }
            }
            EXPECT_EQ(file_size_or_zero(spy), c.written) << c.name;
        }
        ASSERT_TRUE(failure) << c.name;
        EXPECT_TRUE(failure->message.starts_with("size mismatch: expected=25 bytes, received=")) << failure->message;
        EXPECT_FALSE(fs::exists(a.part())) << c.name;
        EXPECT_FALSE(fs::exists(a.task.path)) << c.name;
        // The closing progress message belongs to finish(), which isn't reached here, and no case
        // has the ten chunks needed for an earlier one.
        EXPECT_TRUE(drain(a.rx).empty()) << c.name << ": progress after a failure";
    }
}

// on_chunk() blocks its caller while the state is Paused, so the second chunk is sent from another
// thread and this one stays free to watch and to resume.
TEST(FileDownloadBody, PauseHoldsTheChunkUntilResume) {
    Attempt a{"abcdef"};
    a.make_channel();
    auto r = a.receiver();
    ASSERT_TRUE(r.open(std::nullopt));
    ASSERT_TRUE(r.on_chunk({"abc", 3}));
    a.control.set(DownloadControlState::Paused);
    auto pending = std::async(std::launch::async, [&] { return r.on_chunk({"def", 3}); });
    // A timeout is the wanted result: it shows that the call has not returned.
    EXPECT_EQ(pending.wait_for(test::scaled(100ms)), std::future_status::timeout);
    // Still 3 bytes, so the held chunk waits before it is written, not after.
    EXPECT_EQ(file_size_or_zero(a.part()), 3u);
    a.control.set(DownloadControlState::Paused);  // the same value again changes nothing
    EXPECT_EQ(pending.wait_for(test::scaled(50ms)), std::future_status::timeout);
    // Must come before pending.get(), which would otherwise wait forever for a paused call.
    a.control.set(DownloadControlState::Running);
    ASSERT_TRUE(pending.get());
    ASSERT_TRUE(r.finish(a.facts));
    EXPECT_EQ(test::read_file(a.task.path), "abcdef");
}

// Unlike a mismatch, a cancel keeps the temporary file. The chunk that was being held is dropped:
// "abc" stays and "def" is never written.
TEST(FileDownloadBody, CancelLeavesThePartFileWithWhatArrived) {
    struct Case {
        const char* name;
        std::function<void(ControlWatch&)> act;  // from Paused
        ErrorKind kind;
        const char* text;
    };
    // Both rows end the wait, but with different error kinds, so a caller can tell a cancel from a
    // control channel that went away.
    const Case cases[] = {
        {"cancel while paused", [](ControlWatch& c) { c.set(DownloadControlState::Cancelled); }, ErrorKind::Interrupted,
         "Download cancelled"},
        {"channel closed while paused", [](ControlWatch& c) { c.close(); }, ErrorKind::BrokenPipe,
         "Control channel closed"},
    };
    for (const auto& c : cases) {
        Attempt a{"abcdef"};
        a.make_channel();
        auto r = a.receiver();
        ASSERT_TRUE(r.open(std::nullopt));
        ASSERT_TRUE(r.on_chunk({"abc", 3}));
        a.control.set(DownloadControlState::Paused);
        auto pending = std::async(std::launch::async, [&] { return r.on_chunk({"def", 3}); });
        EXPECT_EQ(pending.wait_for(test::scaled(50ms)), std::future_status::timeout) << c.name;
        // Wakes the blocked call; pending.get() below depends on it.
        c.act(a.control);
        auto result = pending.get();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().message, c.text) << c.name;
        EXPECT_EQ(test::read_file(a.part()), "abc") << c.name;
    }

    // The same cancel without a pause before it: the state is looked at when the next chunk comes
    // in, before that chunk is written.
    Attempt a{"abcdef"};
    a.make_channel();
    auto r = a.receiver();
    ASSERT_TRUE(r.open(std::nullopt));
    ASSERT_TRUE(r.on_chunk({"abc", 3}));
    a.control.set(DownloadControlState::Cancelled);
    auto result = r.on_chunk({"def", 3});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(test::read_file(a.part()), "abc");
    // The next attempt starts the file again from empty.
    a.control.set(DownloadControlState::Running);
    auto again = a.receiver();
    ASSERT_TRUE(again.open(std::nullopt));
    EXPECT_EQ(file_size_or_zero(a.part()), 0u);
}

TEST(FileDownloadBody, ErrorsWhilePreparingAndWriting) {
    {
        Attempt a{"abc"};
        a.make_channel();
        // A regular file named "data" sits where the target's parent folder must go, so the folder
        // can't be created.
        test::write_file(a.dir.path() / "data", "a file where the folder should be");
        auto result = a.receiver().open(std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("Failed to create output directory '" +
                                                       (a.dir.path() / "data").string() + "' ("))
            << result.error().message;
    }
    {
        // A folder with something in it under the temporary name is not removed.
        Attempt a{"abc"};
        a.make_channel();
        // An empty folder under this name is replaced, as a later test shows. One with content
        // makes open() fail with "File exists", and the content stays.
        test::write_file(a.part() / "inside", "x");
        auto result = a.receiver().open(std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "Failed to create output file '" + a.part().string() + "' (File exists (os error 17))");
        EXPECT_EQ(result.error().kind, ErrorKind::AlreadyExists);
        EXPECT_TRUE(fs::exists(a.part() / "inside"));
    }
    // Writes refused by the file-size limit, for a small body and for a large one.
    for (const std::uint64_t size : {std::uint64_t{200'000}, std::uint64_t{32} << 20}) {
        Attempt a{"", /*with_hash=*/false};
        a.task.size = size;
        a.make_channel();
        auto r = a.receiver();
        ASSERT_TRUE(r.open(size));
        // Set after open(), so that preparing the file is not affected. The limit of 65,536 bytes
        // is below the first chunk of 100,000, and a write past it is refused with error 27
        // (EFBIG).
        test::FileSizeLimit limit{64 * 1024};
        const std::string chunk(100'000, 'x');
        std::optional<FileError> failure;
        // Sends whole chunks while another one still fits in the size, and stops at the first
        // error. For 200,000 bytes the loop runs with sent at 0 and 100,000.
        for (std::uint64_t sent = 0; sent + chunk.size() <= size && !failure; sent += chunk.size())
            if (auto written = r.on_chunk({chunk.data(), chunk.size()}); !written)
                failure = written.error();
        // An accepted chunk need not have reached the disk yet, so the write error may first
        // appear in finish(). The test takes it from either call, but it must be the write error
        // and not a size mismatch.
        if (!failure) {
            if (auto finished = r.finish(a.facts); !finished)
                failure = finished.error();
        }
        ASSERT_TRUE(failure) << size;
        EXPECT_EQ(failure->message, "Failed to write to '" + a.part().string() + "' (File too large (os error 27))")
            << size;
        EXPECT_FALSE(fs::exists(a.part())) << size;
        EXPECT_FALSE(fs::exists(a.task.path)) << size;
    }
}

// Whatever stands under the temporary name is removed and a new file made. Opening the existing
// name instead would follow a planted link and write into the folder outside.
TEST(FileDownloadBody, TheTemporaryFileIsMadeAnewAndNothingIsWrittenThroughALink) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& part, const fs::path& outside)> plant;
    };
    // If it were followed, the first link would create new.bin outside and the second would
    // overwrite kept.txt. The last two rows plant no link and cover ordinary leftovers.
    const Case cases[] = {
        {"a link to nowhere", [](const auto& part, const auto& out) { fs::create_symlink(out / "new.bin", part); }},
        {"a link to a file", [](const auto& part, const auto& out) { fs::create_symlink(out / "kept.txt", part); }},
        {"a link to a folder", [](const auto& part, const auto& out) { fs::create_symlink(out, part); }},
        {"an empty folder", [](const auto& part, const auto&) { fs::create_directories(part); }},
        {"an earlier partial file", [](const auto& part, const auto&) { test::write_file(part, "partial"); }},
    };
    for (const auto& c : cases) {
        Attempt a{"the content"};
        a.make_channel();
        const fs::path outside = a.dir.path() / "outside";
        test::write_file(outside / "kept.txt", "mine");
        // Needed because a link can't be created in a missing folder, and open() has not yet had
        // the chance to make it.
        fs::create_directories(a.part().parent_path());
        c.plant(a.part(), outside);
        auto r = a.receiver();
        ASSERT_TRUE(r.open(std::nullopt)) << c.name;
        ASSERT_TRUE(r.on_chunk({"the content", 11})) << c.name;
        ASSERT_TRUE(r.finish(a.facts)) << c.name;
        // symlink_status looks at the name itself. A plain status would follow a link and accept
        // one that points to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(a.task.path))) << c.name;
        EXPECT_EQ(test::read_file(a.task.path), "the content") << c.name;
        // A plain exists() follows links and would report a dangling one as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(a.part()))) << c.name;
        EXPECT_EQ(test::read_file(outside / "kept.txt"), "mine") << c.name;
        EXPECT_FALSE(fs::exists(outside / "new.bin")) << c.name;
        // kept.txt must be the sole entry, which also catches a stray file under a name the checks
        // above don't know.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.name;
    }
}

// Here the link is a folder on the way to the target, not the temporary file. The folder outside
// has the same sub/file.bin, so following the link would overwrite it and the last check would
// show that.
TEST(FileDownloadBody, ALinkedFolderBelowTheRootIsReplacedByARealFolder) {
    Attempt a{"the content"};
    a.make_channel();
    const fs::path outside = a.dir.path() / "outside";
    test::write_file(outside / "sub" / "file.bin", "not to be touched");
    const fs::path root = a.dir.path() / "game";
    fs::create_directories(root);
    fs::create_symlink(outside, root / "data");
    // The other tests leave root unset. Here it marks where the game folder begins, and the linked
    // "data" lies below it.
    a.task.root = root.string();
    a.task.path = (root / "data" / "sub" / "file.bin").string();
    auto r = a.receiver();
    ASSERT_TRUE(r.open(std::nullopt));
    ASSERT_TRUE(r.on_chunk({"the content", 11}));
    ASSERT_TRUE(r.finish(a.facts));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "data")));
    EXPECT_EQ(test::read_file(root / "data" / "sub" / "file.bin"), "the content");
    EXPECT_EQ(test::read_file(outside / "sub" / "file.bin"), "not to be touched");
}

// A name may have 255 bytes and ".part" takes 5, so 250 is the longest name that can simply be
// extended. At 251 the plain form would need 256, so a shorter name has to be made that still ends
// in ".part".
TEST(FileDownloadBody, AFileOfEveryLengthUpToTheNameLimitGetsATemporaryNameItCanHave) {
    for (const std::size_t length : {1u, 200u, 250u, 251u, 254u, 255u}) {
        const std::string name(length, 'n');
        const std::string temp = temporary_file_name(name);
        EXPECT_LE(temp.size(), 255u) << length;
        EXPECT_NE(temp, name) << length;
        EXPECT_TRUE(temp.ends_with(".part")) << length;
        if (length <= 250) {
            EXPECT_EQ(temp, name + ".part");
        }
        // A number as second argument gives a further name, different for each number tried here.
        // Without one the result is the same each time.
        EXPECT_NE(temporary_file_name(name, 1), temp) << length;
        EXPECT_NE(temporary_file_name(name, 1), temporary_file_name(name, 2)) << length;
        EXPECT_EQ(temporary_file_name(name), temp) << "the same name each time: " << length;

        Attempt a{"long"};
        a.make_channel();
        // Directly in the temporary directory, so the count below sees the finished file and would
        // also see a leftover under a name this test doesn't know.
        a.task.path = (a.dir.path() / name).string();
        auto r = a.receiver();
        ASSERT_TRUE(r.open(std::nullopt)) << length;
        ASSERT_TRUE(r.on_chunk({"long", 4}));
        ASSERT_TRUE(r.finish(a.facts)) << length;
        EXPECT_EQ(test::read_file(a.task.path), "long");
        EXPECT_EQ(std::distance(fs::directory_iterator(a.dir.path()), fs::directory_iterator()), 1) << length;
    }
}

TEST(FileDownloadBody, ALargeBodyIsHashedWhileItArrives) {
    // Large enough to be hashed in the background; chunks of uneven size cross its buffers.
    std::string content(40 * 1024 * 1024 + 12'345, '\0');
    // Varied bytes make the hash depend on order: with a constant fill, two swapped blocks would
    // go unnoticed.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const bool damaged : {false, true}) {
        Attempt a{content};
        a.make_channel();
        test::write_file(a.task.path, "old");
        auto r = a.receiver();
        ASSERT_TRUE(r.open(content.size()));
        // The pieces run 1, 8, 57, 400, 2801 and so on. The remainder plus one is never zero, so
        // the loop always moves on, and never above 300,007. substr shortens the last piece to
        // what is left.
        for (std::size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 7 % 300'007 + 1) {
            std::string chunk = content.substr(at, piece);
            // One flipped bit in the first byte keeps the length right, so the hash has to find
            // it.
            if (damaged && at == 0)
                chunk[0] ^= 1;
            ASSERT_TRUE(r.on_chunk({chunk.data(), chunk.size()}));
        }
        auto result = r.finish(a.facts);
        EXPECT_FALSE(fs::exists(a.part()));
        if (damaged) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message.starts_with("checksum mismatch (sha1)")) << result.error().message;
            EXPECT_EQ(test::read_file(a.task.path), "old");
        } else {
            ASSERT_TRUE(result) << result.error().message;
            // Compared inside EXPECT_TRUE so that a failure doesn't print 40 MiB twice.
            EXPECT_TRUE(test::read_file(a.task.path) == content);
        }
    }

    // A cancel keeps every byte that arrived before it.
    Attempt a{content};
    a.make_channel();
    auto r = a.receiver();
    ASSERT_TRUE(r.open(content.size()));
    const std::size_t half = content.size() / 2;
    // The min cuts the last piece, so exactly half arrives: 209 chunks of 100,000 and one of
    // 77,692 make 20,977,692 bytes.
    for (std::size_t at = 0; at < half; at += 100'000)
        ASSERT_TRUE(r.on_chunk({content.data() + at, std::min<std::size_t>(100'000, half - at)}));
    a.control.set(DownloadControlState::Cancelled);
    ASSERT_FALSE(r.on_chunk({content.data() + half, 10}));
    // Whatever was accepted before the cancel must be in the file by the time the refused call
    // returns, even if it was still waiting to be written.
    EXPECT_EQ(file_size_or_zero(a.part()), half);
}

TEST(FileDownloadBody, AGoneMonitorDoesNotFailTheFile) {
    Attempt a{"abc"};
    a.make_channel();
    { EventReceiver gone = std::move(a.rx); }  // the monitor's end goes
    // Capturing starts before the receiver is used, so the complaint about the closed channel
    // lands in the captured text.
    testing::internal::CaptureStderr();
    auto r = a.receiver();
    ASSERT_TRUE(r.open(std::nullopt));
    ASSERT_TRUE(r.on_chunk({"abc", 3}));
    EXPECT_TRUE(r.finish(a.facts));
    // One line for the one message that finish() tries to send. A failed send is reported here and
    // does not become an error of the download.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to send progress: channel closed\n");
    EXPECT_EQ(test::read_file(a.task.path), "abc");
}

// InvalidData marks a body that is something else altogether, Other one that may be the right file
// but damaged. The kind depends on the first bytes, the received length and the manifest size.
TEST(FileDownloadDiagnosis, WrongPayloadsAreFinalDamagedOnesAreNot) {
    const std::string html = "<!DOCTYPE html>\n<html><body>Error</body></html>";
    DownloadTask task;
    task.path = "/games/z/data/big.pak";
    task.size = 5'000'000;
    ResponseFacts facts{200, "http://127.0.0.1:9/files", "text/html; charset=\"utf-8\"", 1234};
    auto html_error = diagnose_mismatch(task, "AbC", "0123", facts, {html, 1234});
    EXPECT_EQ(html_error.kind, ErrorKind::InvalidData);
    // The sample is shorter than the 1234 bytes counted, since just the start of a body is passed
    // in. The hex part shows its first 16 bytes and the text part its first 32, with the line
    // break as a dot. The expected hash is printed as given, not lowered.
    EXPECT_EQ(html_error.message,
              "checksum mismatch (sha1): expected=AbC, actual=0123 (http_status=200 OK, content_length=Some(1234), "
              "content_type=Some(\"text/html; charset=\\\"utf-8\\\"\"), downloaded=1234, url=http://127.0.0.1:9/files, "
              "path=/games/z/data/big.pak, size_hint=manifest_size=5000000, server_size=1234; "
              "first_hex=3c21444f43545950452068746d6c3e0a, first_ascii=<!DOCTYPE html>.<html><body>Erro); "
              "hint=payload looks like HTML");

    struct Case {
        const char* name;
        std::uint64_t manifest_size;
        std::string first;
        std::optional<std::uint64_t> declared;
        std::uint64_t downloaded;
        ErrorKind kind;
        const char* hint;
    };
    const std::string forty(40, 'x');
    const std::string words = "the quick brown fox jumps over the lazy dog and keeps running through the field ok";
    const std::string zip = std::string("PK\x03\x04", 4) + std::string(60, '\0');
    // The hint depends on the first bytes, the kind also on the sizes. 300 bytes of JSON are the
    // wrong payload for a file of 10,000 but not for one of 4096; a ZIP with 3 of 10 million bytes
    // is, one with 6 is not. These rows bracket the limits without fixing them exactly.
    const Case cases[] = {
        {"40-byte text, large file", 10'000'000, forty, std::nullopt, 40, ErrorKind::InvalidData, ""},
        {"40-byte text, small file", 100, forty, std::nullopt, 40, ErrorKind::InvalidData, ""},
        {"100-byte words, large file", 10'000'000, words, 100, 100, ErrorKind::Other, ""},
        {"100-byte words, small file", 100, words, 100, 100, ErrorKind::Other, ""},
        {"JSON answer", 10'000, R"({"error":"no such file"})", 300, 300, ErrorKind::InvalidData,
         "; hint=payload looks like JSON"},
        {"JSON on a small file", 4096, R"({"error":"no such file"})", 300, 300, ErrorKind::Other,
         "; hint=payload looks like JSON"},
        {"short ZIP", 10'000'000, zip, 3'000'000, 3'000'000, ErrorKind::InvalidData,
         "; hint=payload looks like ZIP (starts with 'PK')"},
        {"long ZIP", 10'000'000, zip, 6'000'000, 6'000'000, ErrorKind::Other,
         "; hint=payload looks like ZIP (starts with 'PK')"},
        {"lower-case html", 10'000, "<html><p>", 300, 300, ErrorKind::InvalidData, "; hint=payload looks like HTML"},
        {"empty body", 10'000, "", std::nullopt, 0, ErrorKind::Other, ""},
    };
    for (const auto& c : cases) {
        task.size = c.manifest_size;
        ResponseFacts f{200, "http://h/files", std::nullopt, c.declared};
        const auto e = diagnose_mismatch(task, "a", "b", f, {c.first, c.downloaded});
        EXPECT_EQ(e.kind, c.kind) << c.name;
        // Where no hint is expected the message must end at the bracket, so an unwanted hint fails
        // here as well.
        EXPECT_TRUE(e.message.ends_with(std::string{")"} + c.hint)) << c.name << ": " << e.message;
        if (c.first.empty()) {
            EXPECT_NE(e.message.find("first_hex=, first_ascii=)"), std::string::npos) << e.message;
        }
    }
    // A manifest size of 0 is left out of the size hint, and with no declared length the received
    // count, 7, stands in as the server size.
    task.size = 0;
    EXPECT_NE(diagnose_mismatch(task, "a", "b", ResponseFacts{}, {"", 7}).message.find("size_hint=server_size=7;"),
              std::string::npos);
}

// On POSIX a rename over a file depends on the permissions of the folder, not on those of the file
// being replaced.
TEST(FileFinalizer, ReplacesAReadOnlyTarget) {
    test::TempDir dir;
    const auto target = (dir.path() / "f.bin").string();
    test::write_file(target, "old");
    ::chmod(target.c_str(), 0444);
    test::write_file(target + ".part", "new");
    ASSERT_TRUE(finalize_download(target + ".part", target, quick_timings()));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_FALSE(fs::exists(target + ".part"));
}

// The rename puts the new file in place of the link, and what the link pointed to keeps its
// content. Its mode of 0444 is there to be checked as well: a change of mode through the link
// would show at the end.
TEST(FileFinalizer, ATargetThatIsALinkIsReplacedNotFollowed) {
    test::TempDir dir;
    const auto target = (dir.path() / "f.bin").string();
    test::write_file(dir.path() / "elsewhere.bin", "not ours");
    ::chmod((dir.path() / "elsewhere.bin").c_str(), 0444);
    fs::create_symlink(dir.path() / "elsewhere.bin", target);
    test::write_file(target + ".part", "new");
    ASSERT_TRUE(finalize_download(target + ".part", target, quick_timings()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(test::read_file(dir.path() / "elsewhere.bin"), "not ours");
    // Making a file writable never goes through a link either.
    fs::create_symlink(dir.path() / "elsewhere.bin", dir.path() / "link");
    try_make_writable(dir.path() / "link");
    struct stat st {};
    ::stat((dir.path() / "elsewhere.bin").c_str(), &st);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(FileFinalizer, RenameAndCopyBothFailing) {
    test::TempDir dir;
    const auto target = (dir.path() / "f.bin").string();
    // A folder in the target's place defeats both ways of finishing: a file can neither be renamed
    // onto it nor copied over it.
    test::write_file(fs::path(target) / "inside", "a folder in the file's place");
    test::write_file(target + ".part", "new");
    auto result = finalize_download(target + ".part", target, quick_timings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to finalize download to '" + target +
                                          "' (rename failed: Is a directory (os error 21); copy failed: Is a "
                                          "directory (os error 21))");
    EXPECT_EQ(result.error().kind, ErrorKind::IsADirectory);
    // The temporary file is removed even when finishing fails, so a later attempt starts without
    // it.
    EXPECT_FALSE(fs::exists(target + ".part"));
}

// A rename refused for permission is tried five times with growing waits, then the copy is tried.
// Runs in a child that has given up root, because root is never refused.
TEST(FileFinalizer, PermissionFailuresAreRetriedWithGrowingWaits) {
    test::TempDir dir;
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    const auto target = (locked / "f.bin").string();
    // Kept outside the locked folder, in a directory opened to everyone. The child can therefore
    // read and delete it, while the locked folder refuses the new entry that both rename and copy
    // need.
    const auto temp = (dir.path() / "f.bin.part").string();
    test::write_file(temp, "new");
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(temp.c_str(), 0666);
    ::chmod(locked.c_str(), 0555);

    // Created before the fork so that both processes hold it. The child sends its findings through
    // it, because a failed expectation recorded in the child would not reach the parent.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it neither runs the rest of the test nor
    // the destructor of the temporary directory, which belongs to the parent.
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group goes first, because a process that has given up root may no longer change it.
        // If either step fails, exit code 2 makes the parent's check fail.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        DownloadTimings t;
        t.rename_backoff_step = test::scaled(20ms);
        const auto start = std::chrono::steady_clock::now();
        auto result = finalize_download(temp, target, t);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Three fields, as in "312|message|kind": the elapsed milliseconds, the error text or
        // "ok", and the kind as a number or -1 on success.
        const std::string report = fmt::format("{}|{}|{}", waited, result ? "ok" : result.error().message,
                                               result ? -1 : static_cast<int>(result.error().kind));
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    // The read returns 0 once no write end is open. That is why the parent closes its own copy
    // first; otherwise this loop would never end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(locked.c_str(), 0755);
    // The folder's mode is restored before this check, so that leaving the test early doesn't
    // leave behind a folder that can't be emptied.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    // The message is what lies between the first and the last bar, so a bar inside it would do no
    // harm.
    const auto first = report.find('|');
    const auto last = report.rfind('|');
    const long waited = std::stol(report.substr(0, first));
    // Wait n lasts n steps, so five refusals cost 20 + 40 + 60 + 80 + 100 = 300 ms before scaling.
    // It is a lower bound only, since a sleep may run longer.
    EXPECT_GE(waited, test::scaled(std::chrono::milliseconds{20 + 40 + 60 + 80 + 100}).count());
    EXPECT_EQ(report.substr(first + 1, last - first - 1),
              "Failed to finalize download to '" + target +
                  "' (rename failed: Permission denied (os error 13); copy failed: Permission denied (os error 13))");
    EXPECT_EQ(std::stoi(report.substr(last + 1)), static_cast<int>(ErrorKind::PermissionDenied));
    EXPECT_FALSE(fs::exists(temp));
}

// 0444 has no write bit and gains the owner's, giving 0644. 0464 lets the group write, so it stays
// as it is even though the owner can't. A missing file is passed over without an exception.
TEST(FileFinalizer, MakeWritableOnlyTouchesFilesWithoutAnyWriteBit) {
    test::TempDir dir;
    const auto ro = test::write_file(dir.path() / "ro", "x");
    const auto gw = test::write_file(dir.path() / "gw", "x");
    ::chmod(ro.c_str(), 0444);
    ::chmod(gw.c_str(), 0464);
    try_make_writable(ro);
    try_make_writable(gw);
    try_make_writable(dir.path() / "missing");
    struct stat st {};
    ::stat(ro.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::stat(gw.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0464u);
}

}  // namespace
}  // namespace qm::download_framework
