/*
 * Builds the start plan for either Zerith edition and has the shared run_launch carry it out. The
 * plan holds the arguments twice, plain for a direct start and quoted for a shell line. For the
 * main edition it also carries a preparation step that puts the wanted language files in place
 * under a folder lock. That lock is handed back as the step's result, so its lifetime is decided
 * by whoever holds the result.
 */
#include "game_launchers/zerith/zerith_launcher.hpp"

#include "game/language_lock.hpp"
#include "game_launcher/language_folders.hpp"
#include "game_launcher/text_forms.hpp"
#include "logger/log.hpp"
#include "util/text.hpp"

namespace qm::game_launchers {
namespace {

using game_launcher::LaunchContext;
using game_launcher::LaunchPlan;
using game_launcher::LaunchResult;
using game_launcher::shell_quote;

constexpr const char* LogTarget = "app_lib::game_launchers::zerith";

// Puts one space between words and quotes nothing, so the result suits a log line, not a shell.
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

}  // namespace

bool ZerithLauncher::supports(const std::string& application_id) const {
    return application_id == "zerithmain" || application_id == "zerith_classic";
}

// Reads nothing but its arguments and touches no files; the folder work is only stored in
// `prepare`. An application id other than "zerith_classic" gets the main edition's plan.
LaunchPlan ZerithLauncher::plan_for(const LaunchContext& context, const std::string& server_address) {
    const bool classic = context.application_id == "zerith_classic";
    // The main edition reads the Russian files through its English language option.
    const std::string language = !classic && context.language == "rus" ? "enu" : context.language;
    // The std::string comes first because two C strings cannot be joined with +.
    const std::string port = std::string{"-port:"} + ZerithLoginPort;

    LaunchPlan plan;
    plan.log_target = LogTarget;
    plan.process_name = "ZERITH.bin";
    plan.fallback_process_name = "zerith.bin";
    if (classic) {
        plan.program = "bin64/zerith.bin";
        // Each element is one argument as the program receives it, so these values carry no shell
        // quotes.
        plan.direct_args = {"-ip:" + server_address,
                            port,
                            "-cc:2",
                            "-lang:" + language,
                            "-nowebshop",
                            "-noauthgg",
                            "-noweb",
                            "-dnpshop",
                            "-dbattlepass"};
        // These words are meant for a shell line, so the two values that come from outside, the
        // address and the language, are quoted. The fixed options contain no character that a
        // shell would treat specially.
        plan.shell_words = {"-ip:" + shell_quote(server_address),
                            port,
                            "-cc:2",
                            "-lang:" + shell_quote(language),
                            "-probability",
                            "-nowebshop",
                            "-noauthgg",
                            "-noweb",
                            "-dnpshop",
                            "-dbattlepass"};
        plan.direct_label = "classic/unix";
        plan.shell_label = "classic/unix with prefix";
    } else {
        plan.program = "bin32/zerith.bin";
        // Kept in one list so that the direct and the shell form get the same switches in the same
        // order.
        const std::vector<std::string> switches = {"-noweb",
                                                   "-noauthgg",
                                                   "-ncg",
                                                   "-ng",
                                                   "-ingameshop",
                                                   "-ingamebrowser",
                                                   "-hidepromo",
                                                   "-nokicks",
                                                   "-ls",
                                                   "-nowebshop",
                                                   "-win10-mouse-fix",
                                                   "-unlimited-gfx",
                                                   "-fix-39-weapon-switch"};
        plan.direct_args = {"-ip:" + server_address, port, "-cc:1", "-lang:" + language};
        plan.shell_words = {"-ip:" + shell_quote(server_address), port, "-cc:1", "-lang:" + shell_quote(language)};
        plan.direct_args.insert(plan.direct_args.end(), switches.begin(), switches.end());
        plan.shell_words.insert(plan.shell_words.end(), switches.begin(), switches.end());
        plan.direct_label = "main/unix";
        plan.shell_label = "main/unix with prefix";
        // Captures copies, since the plan may outlive `context`. It takes the language as
        // configured, not the mapped one: for "rus" the option says "-lang:enu" while this step
        // still picks the Russian folder.
        plan.prepare = [install_dir = context.install_dir, language = context.language] {
            return swap_language_for_launch(install_dir, language);
        };
    }
    plan.program_below_install_dir = plan.program;
    // Must follow the filling of `direct_args`. For the main edition in Russian the text contains
    // "-port:2106 -cc:1 -lang:enu".
    plan.direct_log_text = plan.program + " " + join(plan.direct_args);
    return plan;
}

LaunchResult ZerithLauncher::launch(const LaunchContext& context,
                                    const game_launcher::LaunchEnvironment& environment) const {
    return game_launcher::run_launch(context, plan_for(context, environment.server_address), environment);
}

// Works in three steps: find the source folder, take the lock, swap. An error at any of them comes
// back as text for the caller.
std::expected<game_launcher::PreparationHold, std::string> swap_language_for_launch(const std::string& install_dir,
                                                                                    const std::string& language) {
    const std::filesystem::path root{install_dir};
    // The comparison is exact, so every other value, an empty one included, selects "!LANG_ENU".
    const bool russian = language == "rus";
    const auto source = root / (russian ? "!LANG_RUS" : "!LANG_ENU");
    const std::string copy_failure =
        russian ? "Failed to copy Russian language files: " : "Failed to copy English language files: ";
    // A missing Russian folder is an error because the player asked for those files. A missing
    // English folder counts as success with an empty hold, and neither the lock nor the swap is
    // reached.
    if (!game_launcher::exists_followed(source)) {
        if (russian)
            return std::unexpected("Russian language directory not found at: " + quote_debug(source.native()));
        return nullptr;
    }
    // A switch, another launcher's start or a download's check of the folder may be at the same folders.
    FolderLockWaiting waiting;
    // Set before the lock call, which receives it; it refers to the local `root`, which stays
    // alive throughout that call.
    waiting.started = [&] {
        log::info(LogTarget, "Waiting for another change of the language files in {} to finish",
                  quote_debug(root.native()));
    };
    // Must be held before any folder is touched, and the swap takes it as an argument. A failure
    // here gets the same opening text as a failed copy.
    auto lock = game::lock_language_folders(root, game::language_lock_timing(), waiting);
    if (!lock)
        return std::unexpected(copy_failure + lock.error().text());
    auto swapped = game_launcher::swap_language_folders(*lock, root, source);
    if (!swapped) {
        // A failed removal names the folder concerned; other swap errors get the copy text for the
        // chosen language.
        if (swapped.error().kind == game_launcher::SwapError::Kind::Remove)
            return std::unexpected("Failed to remove directory " + swapped.error().folder + ": " +
                                   swapped.error().text);
        return std::unexpected(copy_failure + swapped.error().text);
    }
    // Moving the lock into shared ownership keeps it alive after this function returns, until the
    // last copy of the hold is gone. A plain local would end here, before the game has started.
    return std::make_shared<FolderLock>(std::move(*lock));
}

}  // namespace qm::game_launchers
