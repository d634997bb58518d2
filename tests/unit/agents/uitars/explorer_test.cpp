// Site exploration memory: records, the memory file (load, save, quarantine,
// a kill during save), sketches from a step log and the instruction.

#include <gtest/gtest.h>

#include "app/agents/uitars/explorer.h"
#include "app/utils/error_kind.h"
#include "support/fifo_guard.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zephra;
using namespace zephra::agents::uitars;
using zephra::test::read_file;
using zephra::test::TempDir;
using zephra::test::write_file;
namespace fs = std::filesystem;

TEST(ExplorerRecords, FromDictIsLenientAndRoundTrips) {
    EXPECT_EQ(EpisodeRecord::from_dict(Json::object()), (EpisodeRecord{"", "", 0, "", {}}));
    const EpisodeRecord r{"20261215_142709_abcdef01", "2026-12-15T14:27:09Z", 7, "done", {"a", "b"}};
    EXPECT_EQ(EpisodeRecord::from_dict(r.to_dict()), r);
    EXPECT_EQ(r.to_dict().dump(),
              R"({"episode_id":"20261215_142709_abcdef01","started_at":"2026-12-15T14:27:09Z","n_steps":7,"status":"done","sketch":["a","b"]})");
    EXPECT_EQ(EpisodeRecord::from_dict({{"n_steps", " 7 "}}).n_steps, 7);
    EXPECT_EQ(EpisodeRecord::from_dict({{"n_steps", 2.9}}).n_steps, 2);
    EXPECT_EQ(EpisodeRecord::from_dict({{"n_steps", -2.9}}).n_steps, -2);
    EXPECT_EQ(EpisodeRecord::from_dict({{"n_steps", false}}).n_steps, 0);
    EXPECT_THROW(EpisodeRecord::from_dict({{"n_steps", "3.5"}}), ValueError);
    EXPECT_THROW(EpisodeRecord::from_dict({{"n_steps", 1e300}}), ValueError);
    EXPECT_THROW(EpisodeRecord::from_dict({{"n_steps", 18446744073709551615ULL}}), ValueError);  // no wrap to -1
    EXPECT_THROW(EpisodeRecord::from_dict({{"n_steps", Json::array({1})}}), TypeError);
    EXPECT_EQ(EpisodeRecord::from_dict({{"status", 3}}).status, "3");
    EXPECT_EQ(EpisodeRecord::from_dict({{"status", false}}).status, "");
    EXPECT_EQ(EpisodeRecord::from_dict({{"sketch", "ab"}}).sketch, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(EpisodeRecord::from_dict({{"sketch", nullptr}}).sketch, std::vector<std::string>{});
    EXPECT_THROW(EpisodeRecord::from_dict({{"sketch", 5}}), TypeError);
    EXPECT_THROW(EpisodeRecord::from_dict(Json::array()), TypeError);
}

TEST(ExplorerRecords, IdentifiersAndStartTimes) {
    const QRegularExpression id(QStringLiteral("^\\d{8}_\\d{6}_[0-9a-f]{8}$"));
    EXPECT_TRUE(id.match(QString::fromStdString(make_episode_id())).hasMatch());
    EXPECT_NE(make_episode_id(), make_episode_id());
    const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    EXPECT_TRUE(iso.match(QString::fromStdString(utc_iso_now())).hasMatch());
}

TEST(ExplorerMemory, LoadsSavesAndKeepsStoredNames) {
    TempDir dir;
    const fs::path file = dir / "site" / "_memory.json";
    SiteMemory m = SiteMemory::load_or_init(file, "Shop 商店", "https://shop.example");
    EXPECT_EQ(m, (SiteMemory{1, "Shop 商店", "https://shop.example", {}}));
    EXPECT_FALSE(fs::exists(file));
    m.save(file);
    EXPECT_EQ(read_file(file), "{\n  \"schema_version\": 1,\n  \"site_name\": \"Shop 商店\",\n  \"start_url\": "
                               "\"https://shop.example\",\n  \"n_episodes\": 0,\n  \"episodes\": []\n}");
    m.append_episode({"e1", "t1", 3, "ok", {"Open menu"}});
    EXPECT_EQ(SiteMemory::load_or_init(file, "x", "y").episodes.size(), 0u);
    m.save(file);
    EXPECT_EQ(SiteMemory::load_or_init(file, "other", "other"), m);
    EXPECT_FALSE(fs::exists(dir / "site" / "_memory.json.tmp"));
    // A stored version is kept; missing or zero reads as 1; empty names take the arguments.
    write_file(file, R"({"schema_version": 3, "site_name": "", "episodes": null})");
    const SiteMemory v3 = SiteMemory::load_or_init(file, "arg", "u");
    EXPECT_EQ(v3.schema_version, 3);
    EXPECT_EQ(v3.site_name, "arg");
    write_file(file, R"({"schema_version": 0})");
    EXPECT_EQ(SiteMemory::load_or_init(file, "a", "u").schema_version, 1);
}

TEST(ExplorerMemory, MalformedFilesAreSetAsideUnderNamesThatNeverOverwrite) {
    TempDir dir;
    const fs::path file = dir / "_memory.json";
    const std::string bad[] = {"{not json", "[1, 2]", std::string("{\"site_name\": \"\xff\"}"),
                               R"({"episodes": [5]})"};
    for (const auto& content : bad) write_file(file, content), SiteMemory::load_or_init(file, "s", "u");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(dir / "_memory.json.broken"), "{not json");
    EXPECT_EQ(read_file(dir / "_memory.2.json.broken"), "[1, 2]");
    EXPECT_EQ(read_file(dir / "_memory.4.json.broken"), R"({"episodes": [5]})");
    // Loading again finds no file and starts fresh.
    EXPECT_EQ(SiteMemory::load_or_init(file, "s", "u"), (SiteMemory{1, "s", "u", {}}));
}

TEST(ExplorerMemory, AFileThatCannotBeReadIsAnErrorAndStaysWhereItIs) {
    TempDir dir;
    const fs::path file = dir / "_memory.json";
    fs::create_directory(file);  // reading a folder fails like an I/O error
    EXPECT_THROW(SiteMemory::load_or_init(file, "s", "u"), RuntimeError);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_FALSE(fs::exists(dir / "_memory.json.broken"));
}

// A FIFO in place of the memory file is an error at once (no wait for a
// writer), and it is not set aside.
TEST(ExplorerMemory, AFifoInPlaceOfTheFileIsAnErrorWithoutWaiting) {
    TempDir dir("explorer_fifo");
    const fs::path file = dir / "site.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::string error;
    EXPECT_TRUE(zephra::test::finishes_despite_fifo(file, [&] {
        try {
            SiteMemory::load_or_init(file, "s", "u");
        } catch (const RuntimeError& e) {
            error = e.what();
        }
    }));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_fifo(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ExplorerMemory, AKillDuringSaveLeavesTheOldOrTheNewFileWhole) {
    TempDir dir;
    const fs::path file = dir / "_memory.json";
    SiteMemory big{1, "s", "u", {}};
    for (int i = 0; i < 1000; ++i) big.append_episode({"e" + std::to_string(i), "t", i, "ok", {std::string(200, 'x')}});
    big.save(file);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Saves one grown memory after another until it is killed.
        ::close(ready[0]);
        SiteMemory grown = big;
        for (int round = 0;; ++round) {
            grown.append_episode({"more" + std::to_string(round), "t", 1, "ok", {"y"}});
            grown.save(file);
            if (round == 2) {
                const char c = 'r';
                (void)!::write(ready[1], &c, 1);
            }
        }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // a few saves done, more under way
    ::close(ready[0]);
    ::usleep(50 * 1000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    testing::internal::CaptureStdout();
    const SiteMemory after = SiteMemory::load_or_init(file, "s", "u");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(dir / "_memory.json.broken"));
    // One whole saved state: the old episodes, then the added ones in order.
    ASSERT_GE(after.episodes.size(), 1003u);
    EXPECT_TRUE(std::equal(big.episodes.begin(), big.episodes.end(), after.episodes.begin()));
    for (std::size_t i = 1000; i < after.episodes.size(); ++i)
        EXPECT_EQ(after.episodes[i].episode_id, "more" + std::to_string(i - 1000));
}

TEST(ExplorerMemoryChild, CorruptFileThatCannotBeMovedAside) {
    const auto arg = zephra::test::unprivileged_arg();
    if (!arg) GTEST_SKIP() << "runs only inside ExplorerMemory.ACorruptFileThatCannotBeMovedAsideIsAnError";
    const fs::path file = fs::path(*arg) / "locked" / "_memory.json";
    EXPECT_THROW(SiteMemory::load_or_init(file, "s", "u"), RuntimeError);
}

TEST(ExplorerMemory, ACorruptFileThatCannotBeMovedAsideIsAnError) {
    // Returning a fresh memory would let the next save overwrite the file.
    TempDir dir;
    const fs::path file = dir / "locked" / "_memory.json";
    write_file(file, "{not json");
    zephra::test::open_for_everyone(dir.path().string());
    fs::permissions(dir / "locked", fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
    const auto run = zephra::test::run_unprivileged("ExplorerMemoryChild.*", dir.path().string());
    if (!run.ran) GTEST_SKIP() << "cannot drop privileges: " << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(read_file(file), "{not json");
    EXPECT_FALSE(fs::exists(dir / "locked" / "_memory.json.broken"));
}

TEST(ExplorerMemory, NewestDistinctSketches) {
    SiteMemory m;
    m.append_episode({"A", "", 2, "", {"Open menu", "search shoes"}});
    m.append_episode({"B", "", 2, "", {"open  MENU", "view cart", "   "}});
    EXPECT_EQ(m.all_sketches_dedup(), (std::vector<std::string>{"view cart", "open  MENU", "search shoes"}));
    EXPECT_EQ(m.all_sketches_dedup(2), (std::vector<std::string>{"view cart", "open  MENU"}));
    EXPECT_EQ(m.all_sketches_dedup(0), (std::vector<std::string>{"view cart"}));
    EXPECT_EQ(_normalize_sketch(" Opened  the SEARCH box "), "opened the search box");
}

TEST(ExplorerSketches, StepSketchTable) {
    const Json none = Json::array();
    const struct {
        std::string reply;
        Json actions;
        std::optional<std::string> sketch;
    } cases[] = {
        {"Thought: I will open the search box to look for shoes.\nAction: click(start_box='(120,40)')", none,
         "I will open the search box to look for shoes"},
        {"Thought:\nClick the Cart icon\nAction: click(start_box='(5,5)')", none, "Click the Cart icon"},
        {"Thought: first line...\nsecond line", none, "first line"},
        {"Action: click(start_box='(120,40)')", none, "Action: click(start_box='(120,40)')"},
        {"", Json::array({{{"action_type", "type"}, {"action_inputs", {{"content", "hello world"}}}}}),
         "typed text 'hello world'"},
        {"", Json::array({{{"action_type", "type"}, {"action_inputs", {{"content", std::string(40, 'a')}}}}}),
         "typed text '" + std::string(30, 'a') + "'"},
        {"", Json::array({{{"action_type", "type"}, {"action_inputs", {{"content", "it's"}}}}}), "typed text \"it's\""},
        {"", Json::array({{{"action_type", "type"}}}), "typed text ''"},
        {"", Json::array({{{"action_type", "hotkey"}}}), "pressed hotkey ?"},
        {"", Json::array({{{"action_type", "scroll"}, {"action_inputs", {{"direction", "down"}}}}}), "scrolled down"},
        {"", Json::array({{{"action_type", "left_double"}}}), "performed a left_double"},
        {"", Json::array({{{"action_type", "drag"}}}), "dragged"},
        {"", Json::array({{{"action_type", "move"}}}), "did move"},
        {"", Json::array({{{"action_type", "finished"}}}), std::nullopt},
        {"", Json::array({{{"action_type", ""}}}), std::nullopt},
        {"", none, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(step_sketch(c.reply, c.actions), c.sketch) << c.reply;
    const std::string hundred(100, 'h');
    EXPECT_EQ(step_sketch("Thought: " + hundred, none), hundred);
    EXPECT_EQ(step_sketch("Thought: " + std::string(98, 'k') + "  " + std::string(50, 'z'), none),
              std::string(98, 'k') + "\u2026");
    EXPECT_THROW(step_sketch("", Json::array({1})), TypeError);
}

TEST(ExplorerSketches, EpisodeLog) {
    TempDir dir;
    EXPECT_TRUE(episode_sketch_from_steps(dir / "missing.jsonl").empty());
    std::string log;
    auto step = [](const std::string& thought, bool executed = true, bool noop = false) {
        Json s = {{"agent_state", {{"is_noop", noop}}},
                  {"execution", {{"executed", executed}}},
                  {"model_response", {{"raw_text", "Thought: " + thought + "\nAction: wait()"}}},
                  {"parsed_actions", Json::array()}};
        return s.dump() + "\n";
    };
    for (int i = 0; i < 30; ++i) log += step("step " + std::to_string(i));
    write_file(dir / "a.jsonl", log);
    const auto sketches = episode_sketch_from_steps(dir / "a.jsonl");
    ASSERT_EQ(sketches.size(), 20u);
    EXPECT_EQ(sketches[19], "step 19");
    write_file(dir / "b.jsonl", step("one") + "not json\r\n" + step("skipped", false) + step("noop", true, true) +
                                    "\n" + step("one"));
    EXPECT_EQ(episode_sketch_from_steps(dir / "b.jsonl"), (std::vector<std::string>{"one", "one"}));
    write_file(dir / "c.jsonl", "[1]\n");
    EXPECT_THROW(episode_sketch_from_steps(dir / "c.jsonl"), TypeError);
}

TEST(ExplorerInstruction, RendersTheTemplateWithTheMemoryBlock) {
    SiteMemory empty;
    const std::string plain = build_exploration_instruction("Shop", "https://s.example", empty, 3, 7);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "You are an EXPLORATION agent on the website \"Shop\" (started at https://s.example).");
    EXPECT_NE(plain.find("- After 3-7 meaningfully different actions"), std::string::npos);
    EXPECT_EQ(plain.find("Already tried"), std::string::npos);
    EXPECT_NE(plain.find("forever.\n\nStart exploring now. Pick ONE meaningful action for this turn.\n"),
              std::string::npos);
    EXPECT_EQ(plain.back(), '\n');

    SiteMemory m;
    std::vector<std::string> many;
    for (int i = 0; i < 15; ++i) many.push_back("s" + std::to_string(i));
    m.append_episode({"e", "", 15, "", many});
    const std::string with = build_exploration_instruction("{min_steps}", "u", m);
    EXPECT_NE(with.find("\"{min_steps}\""), std::string::npos);
    EXPECT_NE(with.find("forever.\n\nAlready tried in prior exploration sessions on this site (DO NOT REPEAT):\n"
                        "  - s14\n  - s13\n"),
              std::string::npos);
    EXPECT_NE(with.find("  - s3\n\nStart exploring now."), std::string::npos);
    EXPECT_EQ(with.find("  - s2\n"), std::string::npos);
}

TEST(ExplorerInstruction, WholeTextForTwoSketches) {
    SiteMemory m;
    m.append_episode({"e", "", 2, "", {"opened the menu", "searched shoes"}});
    const std::string expected =
        "You are an EXPLORATION agent on the website \"Shop\" (started at https://s.example/).\n"
        "\n"
        "Your goal is NOT to complete a specific task \u2014 it is to DISCOVER and DEMONSTRATE\n"
        "distinct features of this website. Treat this like writing a tutorial: each\n"
        "action you take should reveal a different capability of the site.\n"
        "\n"
        "Rules:\n"
        "- Each step, pick an element / feature you have NOT tried yet on this site.\n"
        "- Prefer actions that visibly change the page: opening menus, searching, viewing item details, filtering, "
        "sorting, navigating into sub-pages, filling forms (with realistic but fake data \u2014 never real personal "
        "info, never passwords).\n"
        "- Avoid: leaving this website (no clicking ads, no external links, no browser-back to a different domain), "
        "repeating actions you already did, random clicks on non-interactive elements.\n"
        "- After 5-10 meaningfully different actions OR when you have covered the site's main visible features, "
        "output `terminate()` to end this exploration session. Do NOT keep exploring forever.\n"
        "\n"
        "Already tried in prior exploration sessions on this site (DO NOT REPEAT):\n"
        "  - searched shoes\n"
        "  - opened the menu\n"
        "\n"
        "Start exploring now. Pick ONE meaningful action for this turn.\n";
    EXPECT_EQ(build_exploration_instruction("Shop", "https://s.example/", m), expected);
}
