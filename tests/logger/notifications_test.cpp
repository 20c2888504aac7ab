/*
 * Checks how notifications travel from a free function or a shell command through the collector to
 * "show_notification" events on the fake shell. Until the page reports ready, records wait in a
 * bounded queue; the ready call flushes them in order, and later ones are emitted directly. Tests
 * that look at direct sends therefore mark the page ready first. The rest covers the record's
 * exact wire form, racing senders, the log lines that go with a notification, and failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "logger/log_collector.hpp"
#include "logger/logger_fixture.hpp"
#include "logger/notifications.hpp"
#include "support/invoke.hpp"

namespace qm::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

class Notifications : public LoggerFixture {
protected:
    // Payloads come back in the order the shell recorded them, so back() is the latest
    // notification and the size counts every one since the test began.
    std::vector<json> sent() {
        std::vector<json> out;
        for (const auto& e : shell->events_named("show_notification"))
            out.push_back(json::parse(e.payload));
        return out;
    }
};

TEST_F(Notifications, QueueKeepsTheNewestFiftyUntilThePageIsReadyThenSendsInOrder) {
    // One record more than the queue holds: m1 is dropped, so the flush starts at m2 and slot i
    // carries m(i + 2), up to m51 in slot 49.
    for (int i = 1; i <= 51; ++i)
        logger::send_notification("T", "m" + std::to_string(i), "info");
    EXPECT_TRUE(shell->events().empty());

    auto ready = invoke(shell, "frontend_ready_command");
    // The result has two layers, and the outer one must be checked before the inner is read. A
    // command with nothing to return answers JSON null.
    ASSERT_TRUE(ready && ready->has_value());
    EXPECT_EQ(**ready, json(nullptr));
    const auto flushed = sent();
    ASSERT_EQ(flushed.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(flushed[i]["message"], "m" + std::to_string(i + 2));

    // A second ready call sends nothing more.
    ASSERT_TRUE(invoke(shell, "frontend_ready_command")->has_value());
    EXPECT_EQ(sent().size(), 50u);

    // From now on each goes out at once.
    logger::send_modal_notification("Now", "direct", "success");
    ASSERT_EQ(sent().size(), 51u);
    EXPECT_EQ(sent().back()["display"], "modal");
}

TEST_F(Notifications, RecordHasSixKeysInAscendingOrderAndAFreshId) {
    logger::send_notification("Title", "Body", "warning");
    collector->mark_frontend_ready_and_flush();
    const auto events = shell->events_named("show_notification");
    ASSERT_EQ(events.size(), 1u);
    // Matched against the raw payload, because parsing would hide the key order. The id pattern is
    // a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
    const std::regex wire{
        R"(^\{"display":"toast","id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)"
        R"("message":"Body","timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","title":"Title","type":"warning"\}$)"};
    EXPECT_TRUE(std::regex_match(events[0].payload, wire)) << events[0].payload;

    // Every notification gets its own id.
    logger::send_notification("A", "x", "info");
    logger::send_notification("A", "x", "info");
    const auto all = sent();
    // Entry 0 is the flushed "Body" record; entries 1 and 2 have the same title, message and type,
    // so equal content must still get different ids.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[1]["id"], all[2]["id"]);
}

TEST_F(Notifications, QueuedRecordKeepsTheTimeItWasMade) {
    logger::send_notification("T", "early", "info");
    // Timestamps have whole seconds, so a wait of more than one second puts the two records in
    // different ones. A time stamped at the flush instead of at the send could make both equal.
    // The year-first, zero-padded form lets plain string comparison order them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    collector->mark_frontend_ready_and_flush();
    logger::send_notification("T", "late", "info");
    const auto all = sent();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_LT(all[0]["timestamp"].get<std::string>(), all[1]["timestamp"].get<std::string>());
}

TEST_F(Notifications, SendersRacingTheFlushDeliverEachRecordExactlyOnce) {
    constexpr int Rounds = 40;
    constexpr int Senders = 8;
    constexpr int PerSender = 6;  // 48: the queue never has to drop one
    for (int round = 0; round < Rounds; ++round) {
        // A new shell and collector each round, so the page starts as not ready and the events of
        // one round don't mix with another's.
        auto fake = std::make_shared<FakeShell>(logs());
        logger::LogCollector c{fake, logs()};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < Senders; ++s) {
            threads.emplace_back([&, s] {
                started.fetch_add(1);
                for (int i = 0; i < PerSender; ++i)
                    c.send_notification_with_display("T", std::to_string(s) + ":" + std::to_string(i), "info", "toast");
            });
        }
        // Waiting for 4 of the 8 senders lets the flush overlap with sending, so records can take
        // either the queue or the direct path.
        while (started.load() < Senders / 2)
            std::this_thread::yield();
        c.mark_frontend_ready_and_flush();
        // All senders must be done before the events are counted, or a late record would look
        // lost.
        for (auto& t : threads)
            t.join();

        std::set<std::string> seen;
        std::map<int, int> last_per_sender;
        for (const auto& e : fake->events_named("show_notification")) {
            const std::string m = json::parse(e.payload)["message"];
            ASSERT_TRUE(seen.insert(m).second) << "sent twice: " << m;
            const int sender = std::stoi(m.substr(0, m.find(':')));
            const int index = std::stoi(m.substr(m.find(':') + 1));
            // A message such as "3:4" is record 4 of sender 3. try_emplace stores the index only
            // for a sender not seen before; otherwise it points at that sender's previous index,
            // which the new one must exceed. Order between different senders is left open.
            auto [it, fresh] = last_per_sender.try_emplace(sender, index);
            if (!fresh) {
                ASSERT_GT(index, it->second) << "out of order for sender " << sender;
                it->second = index;
            }
        }
        // Together with the duplicate check above, a full count of 48 means no record was lost and
        // none was sent twice.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(Senders * PerSender)) << "round " << round;
    }
}

TEST_F(Notifications, CommandsBuildTheirRecords) {
    // With the page ready each command emits at once, so the last event belongs to the command
    // just invoked.
    collector->mark_frontend_ready_and_flush();
    struct Case {
        const char* command;
        json args;
        json expected;  // display, message, title, type
    };
    const std::vector<Case> cases = {
        {"send_notification_command",
         {{"title", "T"}, {"message", "M"}, {"notificationType", "success"}},
         {{"display", "toast"}, {"message", "M"}, {"title", "T"}, {"type", "success"}}},
        {"send_modal_notification_command",
         {{"title", "T"}, {"message", "M"}, {"notificationType", "info"}},
         {{"display", "modal"}, {"message", "M"}, {"title", "T"}, {"type", "info"}}},
        {"send_critical_modal_command",
         {{"title", "T"}, {"message", "M"}},
         {{"display", "modal"}, {"message", "M"}, {"title", "T"}, {"type", "error"}}},
        {"send_notification_with_display_command",
         {{"displayType", "banner"}, {"title", "T"}, {"message", "M"}, {"notificationType", "custom"}},
         {{"display", "banner"}, {"message", "M"}, {"title", "T"}, {"type", "custom"}}},
    };
    for (const auto& c : cases) {
        auto r = invoke(shell, c.command, c.args);
        ASSERT_TRUE(r && r->has_value()) << c.command;
        EXPECT_EQ(**r, json(nullptr));
        json got = sent().back();
        // These two differ on every call. With them gone the whole object is compared, so an extra
        // or missing key fails too.
        got.erase("id");
        got.erase("timestamp");
        EXPECT_EQ(got, c.expected) << c.command;
    }
}

TEST_F(Notifications, LogWithNotificationLevels) {
    collector->mark_frontend_ready_and_flush();
    struct Case {
        json args;
        std::optional<log::Level> level;  // none: nothing at Info or above
        std::string line;
        std::optional<json> toast;  // title, type
    };
    // A null component and an absent one both leave the prefix empty but keep the separating
    // space, hence " M". Level names are case-sensitive: "Error" yields neither a line nor a
    // toast. Only warn and error raise a toast; info is just logged.
    const std::vector<Case> cases = {
        {{{"level", "warn"}, {"message", "M"}, {"component", "Download"}},
         log::Level::Warn,
         "[Download] M",
         json{{"title", "Warning"}, {"type", "warning"}}},
        {{{"level", "error"}, {"message", "M"}, {"component", nullptr}},
         log::Level::Error,
         " M",
         json{{"title", "Error"}, {"type", "error"}}},
        {{{"level", "info"}, {"message", "M"}}, log::Level::Info, " M", std::nullopt},
        {{{"level", "Error"}, {"message", "M"}}, std::nullopt, "", std::nullopt},
        {{{"level", "debug"}, {"message", "M"}}, std::nullopt, "", std::nullopt},
        {{{"level", "trace"}, {"message", "M"}, {"component", "X"}}, std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        {
            // The lock ends with this block because the command below logs through the capture,
            // which takes the same mutex; holding it would deadlock.
            std::lock_guard lock{lines_mutex};
            lines.clear();
        }
        // Events pile up in the shell across cases, so each case is judged by the growth from
        // here.
        const auto before = sent().size();
        auto r = invoke(shell, "log_with_notification_command", c.args);
        ASSERT_TRUE(r && r->has_value()) << c.args.dump();
        EXPECT_EQ(**r, json(nullptr));
        const auto got = captured();
        std::vector<CapturedLine> shown;
        // Lower values are more severe, so this keeps Error, Warn and Info and drops the debug and
        // trace lines the capture may also receive.
        for (const auto& l : got)
            if (static_cast<int>(l.level) <= static_cast<int>(log::Level::Info))
                shown.push_back(l);
        if (c.level) {
            ASSERT_EQ(shown.size(), 1u) << c.args.dump();
            EXPECT_EQ(shown[0].level, *c.level);
            EXPECT_EQ(shown[0].target, "app_lib::logger");
            EXPECT_TRUE(shown[0].line.ends_with("] " + c.line)) << shown[0].line;
        } else {
            EXPECT_TRUE(shown.empty()) << c.args.dump();
        }
        const auto after = sent();
        if (c.toast) {
            ASSERT_EQ(after.size(), before + 1) << c.args.dump();
            EXPECT_EQ(after.back()["title"], (*c.toast)["title"]);
            EXPECT_EQ(after.back()["type"], (*c.toast)["type"]);
            EXPECT_EQ(after.back()["message"], "M");
            EXPECT_EQ(after.back()["display"], "toast");
        } else {
            EXPECT_EQ(after.size(), before) << c.args.dump();
        }
    }
}

TEST_F(Notifications, CommandsRejectMissingArgumentsAndAnEmptyCell) {
    // Without notificationType the command is still found, so the outer layer holds a value and
    // the inner one an error that names the missing key.
    auto missing = invoke(shell, "send_notification_command", {{"title", "T"}, {"message", "M"}});
    ASSERT_TRUE(missing && !missing->has_value());
    EXPECT_THAT(missing->error().get<std::string>(), ::testing::HasSubstr("notificationType"));

    // Empties the cell that SetUp filled. The arguments below are complete, so the error can come
    // only from the absent collector.
    logger::LOG_COLLECTOR.reset_for_tests();
    for (const char* name : {"send_notification_command", "send_modal_notification_command"}) {
        auto r = invoke(shell, name, {{"title", "T"}, {"message", "M"}, {"notificationType", "info"}});
        ASSERT_TRUE(r && !r->has_value());
        EXPECT_EQ(r->error(), "Log collector is not initialized");
    }
    auto r = invoke(shell, "frontend_ready_command");
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error(), "Log collector is not initialized");
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(Notifications, FailedEmissionsAreLoggedAndNeverReachTheCaller) {
    logger::send_notification("T", "queued", "info");
    // The first record is already queued and fails in the flush; the second fails on the direct
    // path, which shows that a failed flush still leaves the page marked ready. Each path has its
    // own message text.
    shell->fail_emits("the page is gone");
    collector->mark_frontend_ready_and_flush();
    logger::send_notification("T", "direct", "info");
    EXPECT_THAT(messages(log::Level::Error), ElementsAre("Failed to emit queued notification: the page is gone",
                                                         "Failed to emit notification: the page is gone"));
}

TEST_F(Notifications, InvalidUtf8IsSentWithReplacementCharacters) {
    collector->mark_frontend_ready_and_flush();
    // 0xff can't occur in UTF-8, and 0xc3 is a lead byte whose continuation is cut off. Each
    // becomes U+FFFD, the bytes ef bf bd, and the text around it stays.
    logger::send_notification("bad \xff title", "caf\xc3", "error");
    const auto all = sent();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["title"], "bad \xef\xbf\xbd title");
    EXPECT_EQ(all[0]["message"], "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace qm::test
